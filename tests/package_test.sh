#!/usr/bin/env bash
# Builds the Debian packages with cpack and checks what a Debian user gets:
# each package's files, Depends and Recommends, its licence, the library's
# symbols file against its exports, hardened and trimmed ELF files, the
# program run from the unpacked packages (its gateway module found beside
# it), and lintian's verdict.
#   package_test.sh CPACK BUILD_DIR LIBDIR VERSION SOURCE_DIR SOVERSION
. "$(dirname "$0")/lib.sh"
cpack=$1 build=$2 libdir=$3 version=$4 source_dir=$5 soversion=$6
upstream=${version%-*}
# The library's package is named after its SONAME, its file after the SONAME
# and the release's minor and patch numbers.
sdk=libkeltram-sdk$soversion
so=libkeltram_sdk.so.$soversion
real=$so.${upstream#*.}
arch=$(dpkg --print-architecture)

work=$scratch

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
program=$work/out/zelto-oru_${version}_$arch.deb
preview=$work/out/zelto-oru-preview_${version}_$arch.deb
lib=$work/out/${sdk}_${version}_$arch.deb
dev=$work/out/libkeltram-sdk-dev_${version}_$arch.deb
for deb in "$program" "$preview" "$lib" "$dev"; do
  [[ -f $deb ]] || fail "no package $(basename "$deb") (made: $(cd "$work/out" && ls -- *.deb | tr '\n' ' '))"
done
((failures == 0)) || exit 1

# The regular files and symbolic links of a package, one path a line, sorted.
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//'; }
l=usr/$libdir
want_program="usr/bin/zelto-oru $l/zelto-oru/zelto-oru-gateway.so usr/share/bash-completion/completions/zelto-oru
  usr/share/doc/zelto-oru/changelog.Debian.gz usr/share/doc/zelto-oru/copyright usr/share/man/man1/zelto-oru.1.gz
  usr/share/zsh/vendor-completions/_zelto-oru
  usr/share/doc/zelto-oru/examples/secrets-keyring usr/share/doc/zelto-oru/examples/secrets-pass"
want_preview="$l/zelto-oru/zelto-oru-preview.so usr/share/doc/zelto-oru-preview/changelog.Debian.gz
  usr/share/doc/zelto-oru-preview/copyright"
want_lib="$l/$so $l/$real usr/share/doc/$sdk/changelog.Debian.gz usr/share/doc/$sdk/copyright"
# The guide, gzipped as Debian wants a document over 4 KiB, and every file of
# examples/ as it is.
doc=usr/share/doc/libkeltram-sdk-dev
want_dev="$(for h in async audio base_url blocking chat client config error image json keltram_sdk payload transport video; do
  printf 'usr/include/keltram_sdk/%s.hpp ' $h; done)$l/cmake/keltram_sdk/keltram_sdkConfig.cmake
  $l/cmake/keltram_sdk/keltram_sdkConfigVersion.cmake $l/cmake/keltram_sdk/keltram_sdkTargets-relwithdebinfo.cmake
  $l/cmake/keltram_sdk/keltram_sdkTargets.cmake $l/libkeltram_sdk.so $l/pkgconfig/keltram_sdk.pc
  $doc/changelog.Debian.gz $doc/copyright $doc/sdk.md.gz
  $(cd "$source_dir/examples" && find . -type f | sed "s|^\./|$doc/examples/|" | tr '\n' ' ')"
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
check_files "$preview" "$want_preview"
check_files "$lib" "$want_lib"
check_files "$dev" "$want_dev"

# Each package carries the project's licence in Debian's machine-readable
# form (the Apache License 2.0, whose text Debian ships) and names the project
# as its maintainer.
for deb in "$program" "$preview" "$lib" "$dev"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/copyright")
  [[ $copyright == "$(cat "$source_dir/packaging/copyright")" ]] || fail "$pkg's copyright file is not packaging/copyright"
  [[ $(dpkg-deb -f "$deb" Maintainer) == "zelto-oru developers <"*@zelto-oru.dev">" ]] ||
    fail "$pkg's maintainer is '$(dpkg-deb -f "$deb" Maintainer)'"
done
grep -qx 'Files: \*' "$source_dir/packaging/copyright" && grep -qx 'License: Apache-2.0' "$source_dir/packaging/copyright" ||
  fail "packaging/copyright does not put every file under Apache-2.0"
cmp -s "$source_dir/LICENSE" /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not the Apache License 2.0"

# Depends read off every ELF file, the module's libraries included: the
# program alone needs only libc.
depends=$(dpkg-deb -f "$program" Depends)
for need in libc6 libcurl4 libssl3 libsimdjson14 libstdc++6 libuuid1 libgcc-s1; do
  [[ ", $depends," == *", $need "* || ", $depends," == *", $need,"* ]] || fail "zelto-oru does not depend on $need: $depends"
done
# The decoders and glib are the preview's alone, and it goes with this very program.
for library in libchafa0 libglib2.0-0 libpng16-16 libjpeg62-turbo libwebp7; do
  [[ $depends != *"$library"* ]] || fail "zelto-oru depends on $library: $depends"
  [[ $(dpkg-deb -f "$preview" Depends) == *"$library"* ]] || fail "zelto-oru-preview does not depend on $library"
done
[[ $(dpkg-deb -f "$preview" Depends) == *"zelto-oru (= $version)"* ]] ||
  fail "zelto-oru-preview does not pin zelto-oru (= $version): $(dpkg-deb -f "$preview" Depends)"
lib_depends=$(dpkg-deb -f "$lib" Depends)
[[ $lib_depends == *libcurl4* && $lib_depends == *libsimdjson14* ]] ||
  fail "$sdk does not depend on libcurl4 and libsimdjson14: $lib_depends"
dev_depends=$(dpkg-deb -f "$dev" Depends)
[[ $dev_depends == *"$sdk (= $version)"* ]] || fail "libkeltram-sdk-dev does not pin $sdk (= $version): $dev_depends"
# The library shares Boost.Asio's state with its caller: the -dev package
# holds a program to the Boost release (major.minor) the build compiled with.
boost=$(sed -n 's/^#define BOOST_LIB_VERSION "\([0-9]*\)_\([0-9]*\)"/\1 \2/p' /usr/include/boost/version.hpp)
read -r major minor <<<"$boost"
[[ -n $minor && ", $dev_depends," == *", libboost-dev (>= $major.$minor), libboost-dev (<< $major.$((minor + 1))),"* ]] ||
  fail "libkeltram-sdk-dev does not pin Boost $major.$minor: $dev_depends"
cmp -s <(dpkg-deb --fsys-tarfile "$dev" | tar -xO "./$doc/sdk.md.gz" | gzip -dc) "$source_dir/docs/sdk.md" ||
  fail "libkeltram-sdk-dev's sdk.md.gz is not docs/sdk.md"
[[ $(dpkg-deb -f "$program" Recommends) == "bash-completion, zelto-oru-preview" ]] ||
  fail "zelto-oru recommends '$(dpkg-deb -f "$program" Recommends)', want bash-completion, zelto-oru-preview"
mkdir -p "$work/control"
dpkg-deb -e "$lib" "$work/control"
[[ $(cat "$work/control/triggers") == "activate-noawait ldconfig" ]] || fail "$sdk does not trigger ldconfig"
[[ ! -e $work/control/postinst && ! -e $work/control/postrm ]] || fail "$sdk has maintainer scripts"
[[ $(cat "$work/control/shlibs" 2>/dev/null) == "libkeltram_sdk $soversion $sdk (>= $upstream)" ]] ||
  fail "$sdk's shlibs file reads '$(cat "$work/control/shlibs" 2>/dev/null)'"
cmp -s "$work/control/symbols" "$source_dir/packaging/$sdk.symbols" ||
  fail "$sdk does not carry packaging/$sdk.symbols as its symbols file"

# The unpacked program runs, and finds its gateway module beside it.
root=$work/root
for deb in "$program" "$preview" "$lib" "$dev"; do dpkg-deb -x "$deb" "$root"; done
bin=$root/usr/bin/zelto-oru
export HOME=$work/home TMPDIR=$work
mkdir -p "$HOME"
got=$("$bin" --version 2>&1)
[[ $got == "zelto-oru $upstream" ]] || fail "--version printed '$got'"
got=$("$bin" media routes 2>&1) && [[ $got == *image.edit* ]] || fail "media routes printed '$got'"
got=$(ORU_API_KEY=k "$bin" media ask /no/such/file q 2>&1)
[[ $got == "zelto-oru: cannot read /no/such/file: No such file or directory (os error 2)" ]] ||
  fail "the unpacked program did not run its gateway module: '$got'"
# And its preview module: a picture asked for on a terminal is drawn.
mkdir -p "$HOME/Pictures/generated"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0' >"$HOME/Pictures/generated/a.png"
got=$(script -qec "'$bin' gallery --preview kitty" /dev/null 2>&1)
[[ $got == *$'\e_Ga=T,f=100'* ]] || fail "the unpacked program drew no picture: '$got'"
readelf -d "$root/$l/$real" | grep -F "Library soname: [$so]" >/dev/null ||
  fail "the packaged library lacks its SONAME"

# The symbols file lists exactly what the library exports. When the API
# changes on purpose, renew it from a build's package:
#   dpkg-gensymbols -q -plibkeltram-sdkN -v<upstream version> -e<libkeltram_sdk.so.N.Y.Z> \
#     -Ipackaging/libkeltram-sdkN.symbols -Opackaging/libkeltram-sdkN.symbols
# (a symbol that goes away is an ABI break: that needs a new SONAME, and the
# file of the new N starts without -I).
if ! (cd "$work" && dpkg-gensymbols -q -c4 -p"$sdk" -v"$upstream" -e"$root/$l/$real" \
  -I"$source_dir/packaging/$sdk.symbols" -O"$work/symbols.now" >"$work/symbols.diff" 2>&1); then
  cat "$work/symbols.diff" >&2
  fail "libkeltram_sdk's exports differ from packaging/$sdk.symbols"
fi

# Hardened as Debian builds (read-only relocations bound at load, a PIE
# program) and without the compilers' .comment notes; lintian, below, looks
# for unfortified calls.
for elf in "$bin" "$root/$l/zelto-oru/zelto-oru-gateway.so" "$root/$l/zelto-oru/zelto-oru-preview.so" "$root/$l/$real"; do
  name=${elf#"$root"/}
  dynamic=$(readelf -d "$elf")
  [[ $dynamic == *"Flags: NOW"* && $(readelf -l "$elf") == *GNU_RELRO* ]] || fail "$name is not linked with -z relro -z now"
  [[ $(readelf -S "$elf") != *" .comment "* ]] || fail "$name keeps its .comment section"
done
[[ $(readelf -h "$bin") == *"DYN (Position-Independent Executable file)"* ]] || fail "the program is not position-independent"

if need lintian lintian; then
  lintian --pedantic --tag-display-limit 0 "$program" "$preview" "$lib" "$dev" >"$work/lintian.txt" 2>&1
  cat "$work/lintian.txt"
  # A first upload closes the bug that announced the package; this one has none.
  allowed='initial-upload-closes-no-bugs'
  # Infos and pedantic notes that Debian's own build tools would not leave.
  named='hardening-no-[a-z-]+|binary-has-unneeded-section|no-symbols-control-file|symbols-file-[a-z-]+|shared-library-lacks-[a-z-]+'
  unexpected=$(grep -E '^[EW]: ' "$work/lintian.txt" | grep -vE ": ($allowed)( |$)")
  unexpected+=$(grep -E '^[IP]: ' "$work/lintian.txt" | grep -E ": ($named)( |$)")
  [[ -z $unexpected ]] || fail "lintian: $unexpected"
fi

finish "Debian packages OK"
