# Shared by scripts/run and scripts/test. Sourced, not run.

# Debian packages the build and the tests need. Later modules append to this list.
NOCTIL_PACKAGES=(
  cmake ninja-build g++ pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libre2-dev nlohmann-json3-dev
  php8.2-dev php8.2-cli php8.2-cgi php8.2-fpm libfcgi-bin php-parser
  php8.2-mysql php8.2-pgsql php8.2-redis php8.2-sqlite3 php8.2-odbc php8.2-curl
  mariadb-server postgresql redis-server unixodbc libsqliteodbc
  libcpp-httplib-dev clang-14 libclang-rt-14-dev curl openssl google-perftools
  gzip tzdata locales
  wordpress wordpress-theme-twentytwentythree nginx valgrind
)

# Installs only the packages that are missing, so a second run costs a second.
noctil_install_missing() {
  local missing=()
  local p
  for p in "${NOCTIL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

noctil_jobs() {
  nproc 2>/dev/null || echo 4
}

# Fails when a tracked or new C/C++ file is not formatted.
noctil_check_format() {
  local files
  mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.c' '*.hpp' | grep -v '^build' || true)
  [ ${#files[@]} -eq 0 ] && return 0
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "format check failed: run clang-format -i on the files above" >&2
    return 1
  fi
}
