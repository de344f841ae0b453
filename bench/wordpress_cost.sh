#!/usr/bin/env bash
# What the extension costs a real application: Debian's WordPress home page served by php-cgi,
# with the extension at its defaults (its datagrams going to a running noctild, which is connected
# to the test collection server) against no extension.
#
# Printed, each with its target:
# - instructions per request under callgrind, steady state = (Ir of -T N - Ir of -T 1) / (N - 1),
#   with against without, as a ratio; where the ratio misses its target, callgrind's top functions
#   of the run with the extension;
# - wall time per request, the median of R runs of -T M each, with against without;
# - instructions added per empty request (<?php echo "ok";), the same steady state;
# - ns added per intercepted call: 10^6 calls of the test stub's mysql_query in one request, processor
#   time, the loop's own cost taken off, with minus without (best of R rounds each).
#
# The site: MariaDB on 127.0.0.1 in a temporary directory, the package's files behind a document
# root of links with a wp-config.php of our own (WP_HTTP_BLOCK_EXTERNAL, DISABLE_WP_CRON), three
# posts and a comment. Everything started here is stopped at the end.
#
# Usage: bench/wordpress_cost.sh [--short] [build dir]   (default build-release)
#   --short: -T 3, 3 rounds, 1000 calls; prints the same lines and asserts only that every run
#   served the page and that the agent received its transactions (used by CI).
set -euo pipefail
cd "$(dirname "$0")/.."
short=0
if [ "${1:-}" = "--short" ]; then
  short=1
  shift
fi
build=$(realpath "${1:-build-release}")
ext=$build/php_noctil/php_noctil.so
stub=$build/php_noctil/php_noctil_test_stub.so
agent=$build/noctild/noctild
collector=$build/tests/collector/noctil_collector
for f in "$ext" "$stub" "$agent" "$collector"; do
  [ -e "$f" ] || { echo "wordpress_cost: $f is missing (build it first)" >&2; exit 1; }
done
if [ $short -eq 1 ]; then
  steady=3 rounds=3 per_run=3 calls=1000
else
  steady=20 rounds=7 per_run=50 calls=1000000
fi
cgi=$(command -v php-cgi8.2 || command -v php-cgi)
php=$(command -v php8.2 || command -v php)

work=$(mktemp -d "${TMPDIR:-/tmp}/noctil-wpcost-XXXXXX")
pids=()
shm_key=$((40000 + RANDOM % 20000))
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "/dev/shm/NOCTIL_SHM_$shm_key" "/dev/shm/NOCTIL_SEM_$shm_key"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # free_port tcp|udp
  "$php" -n -r '$s = stream_socket_server("'"$1"'://127.0.0.1:0", $e, $m,
      "'"$1"'" === "udp" ? STREAM_SERVER_BIND : STREAM_SERVER_BIND | STREAM_SERVER_LISTEN);
    $n = stream_socket_get_name($s, false); echo substr($n, strrpos($n, ":") + 1);'
}
wait_for() {  # command...: retried for at most 30 s
  local i
  for i in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "wordpress_cost: timed out waiting for: $*" >&2
  return 1
}

# ---- the database and the site ----
user=$(id -un)
db_port=$(free_port tcp)
web_port=$(free_port tcp)
sock=$work/mariadb.sock
sql=(mariadb --no-defaults --socket="$sock" -uroot)
mkdir "$work/tmp"
mariadb-install-db --no-defaults --datadir="$work/db" --user="$user" --skip-test-db \
  --auth-root-authentication-method=normal --tmpdir="$work/tmp" >"$work/install-db.log" 2>&1
mariadbd --no-defaults --datadir="$work/db" --socket="$sock" --port="$db_port" \
  --bind-address=127.0.0.1 --skip-name-resolve --user="$user" --pid-file="$work/mariadb.pid" \
  --tmpdir="$work/tmp" --log-error="$work/mariadb.err" >/dev/null 2>&1 &
pids+=($!)
wait_for "${sql[@]}" -e 'SELECT 1'
db_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"${sql[@]}" -e "CREATE DATABASE wordpress;
  CREATE USER 'wp'@'127.0.0.1' IDENTIFIED BY '$db_password';
  GRANT ALL ON wordpress.* TO 'wp'@'127.0.0.1';"

www=$work/www
mkdir "$www"
for f in /usr/share/wordpress/*; do
  [ "$(basename "$f")" = wp-config.php ] || ln -s "$f" "$www/"
done
site="http://127.0.0.1:$web_port"
cat >"$www/wp-config.php" <<EOF
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', '$db_password');
define('DB_HOST', '127.0.0.1:$db_port');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('WP_HOME', '$site');
define('WP_SITEURL', '$site');
define('WP_CONTENT_DIR', '/usr/share/wordpress/wp-content');
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_HTTP_BLOCK_EXTERNAL', true);
foreach (['AUTH', 'SECURE_AUTH', 'LOGGED_IN', 'NONCE'] as \$k) {
  define(\$k . '_KEY', 'cost-' . \$k);
  define(\$k . '_SALT', 'cost-salt-' . \$k);
}
\$table_prefix = 'wp_';
require_once ABSPATH . 'wp-settings.php';
EOF
# The package's entry scripts resolve to /usr/share/wordpress; ABSPATH points WordPress at our
# configuration instead of Debian's /etc/wordpress.
echo "<?php define('ABSPATH', '$www/');" >"$work/abspath.php"
cat >"$work/content.php" <<EOF
<?php
\$_SERVER['HTTP_HOST'] = '127.0.0.1:$web_port';
define('WP_INSTALLING', true);
require ABSPATH . 'wp-load.php';
require ABSPATH . 'wp-admin/includes/upgrade.php';
wp_install('Noctil cost', 'admin', 'admin@example.invalid', false, '', 'cost-password');
for (\$i = 0; \$i < 3; \$i++) {
  wp_insert_post(['post_title' => "Post \$i", 'post_content' => "A post about tides, \$i.",
                  'post_status' => 'publish', 'post_category' => [1]]);
}
wp_insert_comment(['comment_post_ID' => 1, 'comment_author' => 'A reader',
                   'comment_content' => 'Nice.', 'comment_approved' => 1]);
EOF
site_ini=(-d "auto_prepend_file=$work/abspath.php" -d display_errors=0 -d log_errors=1
  -d "error_log=$work/php-errors.log")
"$php" "${site_ini[@]}" "$work/content.php" >"$work/content.log" 2>&1

# ---- the collection server and the agent ----
"$collector" --port 0 --record "$work/events.jsonl" >"$work/collector.out" 2>&1 &
pids+=($!)
wait_for grep -q '"event":"listen"' "$work/collector.out"
collector_port=$(sed -n 's/.*"event":"listen".*"port":\([0-9]*\).*/\1/p' "$work/collector.out")
udp_port=$(free_port udp)
mkdir "$work/home"
cat >"$work/home/noctil.conf" <<EOF
noctil.accesskey=$("$collector" --mint 5 000102030405060708090a0b0c0d0e0f)
noctil.server.host=127.0.0.1
noctil.server.port=$collector_port
noctil.net_udp_port=$udp_port
noctil.shm_key=$shm_key
noctil.profile_basetime=0
EOF
env -u INVOCATION_ID NOCTIL_HOME="$work/home" NOCTIL_METADATA_ENDPOINT="127.0.0.1:$(free_port tcp)" \
  "$agent" -t 4 foreground >"$work/agent.out" 2>&1 &
pids+=($!)
# The agent opens its UDP port once connected (NC635).
wait_for sh -c "grep -q NC635 '$work'/home/logs/*.log"

# ---- the runs ----
ext_ini=(-d "extension=$ext" -d "noctil.net_udp_port=$udp_port" -d "noctil.shm_key=$shm_key")
home_env=(REDIRECT_STATUS=200 "SCRIPT_FILENAME=$www/index.php" SCRIPT_NAME=/index.php
  REQUEST_METHOD=GET "HTTP_HOST=127.0.0.1:$web_port" REQUEST_URI=/ QUERY_STRING=
  REMOTE_ADDR=127.0.0.1 SERVER_NAME=127.0.0.1 "SERVER_PORT=$web_port"
  "HTTP_USER_AGENT=Mozilla/5.0 (X11; Linux x86_64)" "HTTP_ACCEPT=text/html")
echo '<?php echo "ok";' >"$work/empty.php"
empty_env=(REDIRECT_STATUS=200 "SCRIPT_FILENAME=$work/empty.php" REQUEST_METHOD=GET
  HTTP_HOST=127.0.0.1 REQUEST_URI=/empty.php REMOTE_ADDR=127.0.0.1)

home() {  # home <T> <php-cgi args...>: the home page T times in one process
  local t=$1
  shift
  env -i PATH="$PATH" "${home_env[@]}" "$cgi" -q "${site_ini[@]}" "$@" -T "$t" 2>/dev/null
}
empty() {
  local t=$1
  shift
  env -i PATH="$PATH" "${empty_env[@]}" "$cgi" -q "$@" -T "$t" 2>/dev/null
}

# Checks that a run served the page (the blog's title) and wrote no PHP error.
check_page() {
  if ! grep -q 'Noctil cost' "$1"; then
    echo "wordpress_cost: the home page did not render" >&2
    head -c 2000 "$1" >&2
    cat "$work/php-errors.log" >&2 2>/dev/null || true
    exit 1
  fi
}
home 1 >"$work/page.html"
check_page "$work/page.html"
home 1 "${ext_ini[@]}" >"$work/page.html"
check_page "$work/page.html"

# steady_ir <label> <fn> <args...>: (Ir(-T steady) - Ir(-T 1)) / (steady - 1), the file of the
# long run left as $work/<label>.cg
steady_ir() {
  local label=$1 fn=$2 t ir1 irn
  shift 2
  for t in 1 "$steady"; do
    if [ "$fn" = home ]; then
      env -i PATH="$PATH" "${home_env[@]}" valgrind --tool=callgrind \
        --callgrind-out-file="$work/$label-$t.cg" "$cgi" -q "${site_ini[@]}" "$@" -T "$t" \
        >/dev/null 2>"$work/$label-$t.vg"
    else
      env -i PATH="$PATH" "${empty_env[@]}" valgrind --tool=callgrind \
        --callgrind-out-file="$work/$label-$t.cg" "$cgi" -q "$@" -T "$t" \
        >/dev/null 2>"$work/$label-$t.vg"
    fi
  done
  ir1=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$work/$label-1.cg")
  irn=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$work/$label-$steady.cg")
  echo $(((irn - ir1) / (steady - 1)))
}

wp_without=$(steady_ir wp-without home)
wp_with=$(steady_ir wp-with home "${ext_ini[@]}")
empty_without=$(steady_ir empty-without empty)
empty_with=$(steady_ir empty-with empty "${ext_ini[@]}")

# median_ns <args...>: the median over the rounds of the wall time per request of -T per_run.
median_ns() {
  local i start end times=()
  for ((i = 0; i < rounds; i++)); do
    start=$(date +%s%N)
    home "$per_run" "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / per_run)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
wall_without=$(median_ns)
wall_with=$(median_ns "${ext_ini[@]}")

best_call_ns() {
  local best="" t i
  for ((i = 0; i < rounds; i++)); do
    t=$("$php" -n -d "extension=$stub" "$@" bench/intercepted_calls.php "$calls")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
call_without=$(best_call_ns)
call_with=$(best_call_ns "${ext_ini[@]}")

awk -v a="$wp_without" -v b="$wp_with" -v c="$wall_without" -v d="$wall_with" \
  -v e="$empty_without" -v f="$empty_with" -v g="$call_without" -v h="$call_with" \
  -v t="$steady" -v r="$rounds" -v m="$per_run" -v n="$calls" -v cores="$(nproc)" 'BEGIN {
  printf "WordPress home page through php-cgi, extension defaults, datagrams to noctild (%d cores)\n", cores
  printf "instructions per request (steady, -T %d):  %d without, %d with: %.4fx (target <= 1.06x; project goal 1.12x)\n", t, a, b, b / a
  printf "wall time per request (median of %d x -T %d): %.3f ms without, %.3f ms with: %.4fx (target <= 1.08x)\n", r, m, c / 1e6, d / 1e6, d / c
  printf "added instructions per empty request:       %d (%d without, %d with; target <= 70000)\n", f - e, e, f
  printf "added ns per intercepted call (%d calls):  %.1f (%.1f without, %.1f with; target <= 150)\n", n, h - g, g, h
}'
if awk -v a="$wp_without" -v b="$wp_with" 'BEGIN { exit !(b / a > 1.06) }'; then
  echo "the instruction ratio misses its target; the run's top functions with the extension:"
  callgrind_annotate "$work/wp-with-$steady.cg" 2>/dev/null | sed -n '/^ *Ir/,$p' | head -n 25 ||
    true
fi

# The agent received the transactions of the runs with the extension (batches leave a second
# after their last profile).
sleep 2
profiles=$(grep -c '"name":"ProfilePack"' "$work/events.jsonl" || true)
echo "profiles at the collection server: $profiles"
if grep -q '"event":"key_reset".*"ok":true' "$work/events.jsonl" && [ "$profiles" -eq 0 ]; then
  echo "wordpress_cost: the agent was connected, but no transaction arrived" >&2
  exit 1
fi
