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

# under_ci: whether the tests run under CI (CI set to anything but empty, 0 or
# false, as .ci/run sets it).
under_ci() { [[ -n ${CI-} && $CI != 0 && $CI != false ]]; }

# need COMMAND PACKAGE: whether COMMAND is installed. Without it the caller
# skips what needs it, said on the output; under CI that is a failure instead,
# where a skip would let a missing package pass unseen.
need() {
  command -v "$1" >/dev/null && return 0
  if under_ci; then
    fail "$1 is missing: install the Debian package $2 (CI is set: a missing component fails here)"
  else
    echo "SKIP: $1 is missing (Debian package $2)"
  fi
  return 1
}

# skip_status: how a test that checked nothing exits: 77 (the skip ctest is
# told of), or 1 after a failure.
skip_status() { ((failures == 0)) && echo 77 || echo 1; }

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
