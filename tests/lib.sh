# Sourced by the test scripts: strict mode, a scratch folder removed on exit,
# failures counted and reported in one form.
set -uo pipefail
export LC_ALL=C

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
# Records one failure and goes on.
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# stage_install CMAKE BUILD_DIR ROOT PREFIX: `cmake --install` under ROOT
# (DESTDIR); the script stops when it fails.
stage_install() {
  if ! DESTDIR=$3 "$1" --install "$2" --prefix "$4" >"$3/install.log" 2>&1; then
    cat "$3/install.log" >&2
    fail "cmake --install"
    exit 1
  fi
}

# finish MESSAGE: status 1 after any failure, else MESSAGE and status 0.
finish() {
  ((failures == 0)) || exit 1
  echo "$1"
}
