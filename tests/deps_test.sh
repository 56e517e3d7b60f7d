#!/usr/bin/env bash
# The demo and the packages install the build's packages alone: the set that
# scripts/demo and scripts/package ask scripts/deps for holds nothing that only
# the tests or the benchmarks use, and those are in the sets that do use them.
#   deps_test.sh SOURCE_DIR
set -uo pipefail
export LC_ALL=C
source_dir=$1
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# The packages only tests and benchmarks use (the tools that scripts/test and
# bench/run add with --extra included).
test_only='^(libgtest-dev|libgmock-dev|googletest|libbenchmark-dev|imagemagick|ffmpeg|sox|zsh|man-db|abigail-tools|gnome-keyring|libsecret-tools|xvfb|xterm|kitty|tmux|libgl1-mesa-dri|chromium.*|mitmproxy|squid|apache2-utils|microsocks|lintian|clang.*|libclang-rt-.*|hyperfine|jq|time|curl|mmdebstrap|parallel|openssh-server|openssh-client)$'

for script in scripts/demo scripts/package; do
  calls=$(grep -E '^[^#]*scripts/deps' "$source_dir/$script")
  [[ $calls == "scripts/deps build" ]] || fail "$script asks for '$calls', want 'scripts/deps build'"
done

build=$("$source_dir/scripts/deps" --print build) || fail "scripts/deps --print build failed"
[[ $build == *cmake* && $build == *libcurl4-openssl-dev* ]] || fail "the build set lacks the build tools: $build"
leaked=$(grep -E "$test_only" <<<"$build")
[[ -z $leaked ]] || fail "the build set holds test-only packages: $(tr '\n' ' ' <<<"$leaked")"
[[ $("$source_dir/scripts/deps" --print) == "$build" ]] || fail "scripts/deps --print is not the build set"

# scripts/test and bench/run get the build set and their own.
tests=$("$source_dir/scripts/deps" --print test)
bench=$("$source_dir/scripts/deps" --print bench)
for p in $build libgtest-dev libgmock-dev imagemagick ffmpeg sox zsh abigail-tools mitmproxy squid apache2-utils microsocks \
  gnome-keyring libsecret-tools dbus \
  xvfb xterm kitty tmux parallel openssh-server openssh-client; do
  grep -qxF "$p" <<<"$tests" || fail "the test set lacks $p"
done
for p in $build libbenchmark-dev hyperfine parallel; do
  grep -qxF "$p" <<<"$bench" || fail "the bench set lacks $p"
done
grep -qE '^(step "packages" )?scripts/deps test$' "$source_dir/scripts/test" || fail "scripts/test does not install the test set"
grep -q '^scripts/deps bench$' "$source_dir/bench/run" || fail "bench/run does not install the bench set"
# The fresh root's maker and git, without the build's packages.
[[ $("$source_dir/scripts/deps" --print fresh | tr '\n' ' ') == "mmdebstrap git " ]] ||
  fail "the fresh set is not mmdebstrap and git alone"
grep -q '^scripts/deps fresh$' "$source_dir/scripts/fresh-root" || fail "scripts/fresh-root does not install the fresh set"

"$source_dir/scripts/deps" nonsense 2>/dev/null
[[ $? == 2 ]] || fail "scripts/deps accepts an unknown set"

((failures == 0)) || exit 1
echo "dependency sets OK"
