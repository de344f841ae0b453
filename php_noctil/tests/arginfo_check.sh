#!/usr/bin/env bash
# Regenerates the PHP functions' argument information from noctil.stub.php with the interpreter's
# gen_stub.php and fails when it differs from the committed noctil_arginfo.h.
# gen_stub.php loads PHP-Parser from a directory beside itself and would download it when absent:
# the copy here finds Debian's php-parser there instead, so nothing is fetched.
# Usage: arginfo_check.sh <php> <gen_stub.php> <source dir> <work dir>
set -euo pipefail
php=$1
gen_stub=$2
source_dir=$3
work=$4
rm -rf "$work"
mkdir -p "$work/PHP-Parser-4.15.1/lib"
cp "$gen_stub" "$work/gen_stub.php"
if [ ! -d /usr/share/php/PhpParser ]; then
  echo "Debian's php-parser is not installed (/usr/share/php/PhpParser)" >&2
  exit 1
fi
ln -s /usr/share/php/PhpParser "$work/PHP-Parser-4.15.1/lib/PhpParser"
cp "$source_dir/noctil.stub.php" "$work/noctil.stub.php"
"$php" "$work/gen_stub.php" -f "$work/noctil.stub.php" >/dev/null
diff -u "$source_dir/noctil_arginfo.h" "$work/noctil_arginfo.h"
