#!/usr/bin/env bash
# Builds the Debian packages with cpack and checks what a Debian user gets:
# each package's files and Depends, the program run from the unpacked
# packages (its gateway module found beside it), and lintian's verdict.
#   package_test.sh CPACK BUILD_DIR LIBDIR VERSION
. "$(dirname "$0")/lib.sh"
cpack=$1 build=$2 libdir=$3 version=$4
upstream=${version%-*}
arch=$(dpkg --print-architecture)

work=$scratch

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
program=$work/out/zelto-oru_${version}_$arch.deb
lib=$work/out/libkeltram-sdk0_${version}_$arch.deb
dev=$work/out/libkeltram-sdk-dev_${version}_$arch.deb
for deb in "$program" "$lib" "$dev"; do
  [[ -f $deb ]] || fail "no package $(basename "$deb") (made: $(cd "$work/out" && ls -- *.deb | tr '\n' ' '))"
done
((failures == 0)) || exit 1

# The regular files and symbolic links of a package, one path a line, sorted.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//'; }
l=usr/$libdir
want_program="usr/bin/zelto-oru $l/zelto-oru/zelto-oru-gateway.so usr/share/bash-completion/completions/zelto-oru
  usr/share/doc/zelto-oru/changelog.Debian.gz usr/share/doc/zelto-oru/copyright usr/share/man/man1/zelto-oru.1.gz
  usr/share/zsh/vendor-completions/_zelto-oru"
want_lib="$l/libkeltram_sdk.so.0 $l/libkeltram_sdk.so.$upstream usr/share/doc/libkeltram-sdk0/changelog.Debian.gz
  usr/share/doc/libkeltram-sdk0/copyright"
want_dev="$(for h in async audio base_url chat client decode error image json transport video; do
  printf 'usr/include/keltram_sdk/%s.hpp ' $h; done)$l/cmake/keltram_sdk/keltram_sdkConfig.cmake
  $l/cmake/keltram_sdk/keltram_sdkConfigVersion.cmake $l/cmake/keltram_sdk/keltram_sdkTargets-relwithdebinfo.cmake
  $l/cmake/keltram_sdk/keltram_sdkTargets.cmake $l/libkeltram_sdk.so $l/pkgconfig/keltram_sdk.pc
  usr/share/doc/libkeltram-sdk-dev/changelog.Debian.gz usr/share/doc/libkeltram-sdk-dev/copyright"
sorted() { printf '%s\n' $1 | sort | tr '\n' ' ' | sed 's/ $//'; }
check_files() {
  local deb=$1 want got
  want=$(sorted "$2")
  got=$(files "$deb")
  # The CMake package's per-configuration file is named after the build type.
  if [[ $deb == "$dev" ]]; then
    got=$(sed 's/keltram_sdkTargets-[a-z]*\.cmake/keltram_sdkTargets-relwithdebinfo.cmake/' <<<"$got")
  fi
  [[ $got == "$want" ]] || fail "$(basename "$deb") holds '$got'; want '$want'"
}
check_files "$program" "$want_program"
check_files "$lib" "$want_lib"
check_files "$dev" "$want_dev"

# Depends read off every ELF file, the module's libraries included: the
# program alone needs only libc.
depends=$(dpkg-deb -f "$program" Depends)
for need in libc6 libcurl4 libssl3 libsimdjson14 libstdc++6 libuuid1 libgcc-s1; do
  [[ ", $depends," == *", $need "* || ", $depends," == *", $need,"* ]] || fail "zelto-oru does not depend on $need: $depends"
done
lib_depends=$(dpkg-deb -f "$lib" Depends)
[[ $lib_depends == *libcurl4* && $lib_depends == *libsimdjson14* ]] ||
  fail "libkeltram-sdk0 does not depend on libcurl4 and libsimdjson14: $lib_depends"
[[ $(dpkg-deb -f "$dev" Depends) == *"libkeltram-sdk0 (= $version)"* ]] ||
  fail "libkeltram-sdk-dev does not pin libkeltram-sdk0 (= $version): $(dpkg-deb -f "$dev" Depends)"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -x './shlibs' >/dev/null || fail "libkeltram-sdk0 has no shlibs file"
dpkg-deb --ctrl-tarfile "$lib" | tar -t | grep -x './triggers' >/dev/null || fail "libkeltram-sdk0 does not trigger ldconfig"

# The unpacked program runs, and finds its gateway module beside it.
root=$work/root
for deb in "$program" "$lib" "$dev"; do dpkg-deb -x "$deb" "$root"; done
bin=$root/usr/bin/zelto-oru
export HOME=$work/home TMPDIR=$work
mkdir -p "$HOME"
got=$("$bin" --version 2>&1)
[[ $got == "zelto-oru $upstream" ]] || fail "--version printed '$got'"
got=$("$bin" media routes 2>&1) && [[ $got == *image.edit* ]] || fail "media routes printed '$got'"
got=$(ORU_API_KEY=k "$bin" media ask /no/such/file q 2>&1)
[[ $got == "zelto-oru: cannot read /no/such/file: No such file or directory (os error 2)" ]] ||
  fail "the unpacked program did not run its gateway module: '$got'"
readelf -d "$root/$l/libkeltram_sdk.so.$upstream" | grep 'Library soname: \[libkeltram_sdk.so.0\]' >/dev/null ||
  fail "the packaged library lacks its SONAME"

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$program" "$lib" "$dev" >"$work/lintian.txt" 2>&1
  cat "$work/lintian.txt"
  if grep -q '^E: ' "$work/lintian.txt"; then
    fail "lintian reports errors"
  fi
else
  echo "lintian not installed: packages not checked by it"
fi

finish "Debian packages OK"
