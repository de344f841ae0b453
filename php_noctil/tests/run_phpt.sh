#!/usr/bin/env bash
# Runs the .phpt files of a directory with the interpreter's run-tests.php, loading the extension.
# run-tests.php writes its work files beside the tests, so they are copied to a scratch directory.
# Usage: run_phpt.sh <php> <run-tests.php> <extension.so> <tests dir> <work dir>
set -euo pipefail
php=$(command -v "$1") run_tests=$2 ext=$3 src=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cp "$src"/*.phpt "$work"/
# -n: no php.ini, so no other extension is loaded; the test's own --INI-- sections still apply.
NO_INTERACTION=1 REPORT_EXIT_STATUS=1 "$php" -n "$run_tests" -q -n -p "$php" --show-diff --no-color \
  -d "extension=$ext" "$work"
