#!/usr/bin/env bash
# What a C++ user of the SDK gets from `cmake --install`, staged with DESTDIR.
#   sdk_test.sh layout   CMAKE BUILD_DIR LIBDIR INCLUDEDIR CXX
#     the files, the SONAME, only public headers (which compile on their own
#     against the install), the exported symbols, the pkg-config file.
#   sdk_test.sh examples CMAKE BUILD_DIR GENERATOR DEVGATEWAY SOURCE_DIR
#     examples/ configured and built as a project of its own with
#     find_package(keltram_sdk), then run against the demo gateway on 127.0.0.1:
#     the coroutine examples and the blocking one.
. "$(dirname "$0")/lib.sh"
mode=$1 cmake=$2 build=$3
shift 3
prefix=/usr

root=$scratch
stage_install "$cmake" "$build" "$root" "$prefix"

layout() {
  local libdir=$1 includedir=$2 cxx=$3
  local lib=$root$prefix/$libdir inc=$root$prefix/$includedir
  local real
  real=$(cd "$lib" && ls libkeltram_sdk.so.*.*.* 2>/dev/null)
  [[ -n $real && -f $lib/$real ]] || {
    fail "no libkeltram_sdk.so.X.Y.Z in $lib"
    return
  }
  [[ $(readlink "$lib/libkeltram_sdk.so.0") == "$real" ]] || fail "libkeltram_sdk.so.0 does not point at $real"
  [[ $(readlink "$lib/libkeltram_sdk.so") == libkeltram_sdk.so.0 ]] || fail "libkeltram_sdk.so does not point at libkeltram_sdk.so.0"
  local soname
  soname=$(readelf -d "$lib/$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ $soname == libkeltram_sdk.so.0 ]] || fail "SONAME is '$soname'"
  [[ -f $lib/cmake/keltram_sdk/keltram_sdkConfig.cmake && -f $lib/cmake/keltram_sdk/keltram_sdkConfigVersion.cmake ]] ||
    fail "no CMake package under $lib/cmake/keltram_sdk"

  # Exactly the public headers, each including only public ones: a translation
  # unit that includes every one of them compiles against the install alone.
  local want="async.hpp audio.hpp base_url.hpp blocking.hpp chat.hpp client.hpp error.hpp image.hpp json.hpp payload.hpp transport.hpp video.hpp"
  local got
  got=$(cd "$inc/keltram_sdk" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')
  [[ $got == "$want" ]] || fail "installed headers are '$got', want '$want'"
  if grep -n '#include "' "$inc"/keltram_sdk/*.hpp; then
    fail "an installed header includes a header of its own folder by quotes"
  fi
  for h in $want; do printf '#include <keltram_sdk/%s>\n' "$h"; done >"$root/all.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$inc" "$root/all.cpp" || fail "the installed headers do not compile against the install alone"

  # The public API is exported; the plumbing, the decoders, the wire and zelto_util are not.
  local symbols
  symbols=$(nm -DC --defined-only "$lib/$real")
  for name in 'keltram_sdk::ClientBuilder::build()' 'keltram_sdk::Client::chat(' 'keltram_sdk::to_string[abi:cxx11](keltram_sdk::Error const&)' \
    'keltram_sdk::check_origin[abi:cxx11](' 'keltram_sdk::write_base64(' 'keltram_sdk::decode_base64[abi:cxx11](' \
    'keltram_sdk::blocking::chat(' 'keltram_sdk::to_string[abi:cxx11](keltram_sdk::PayloadError const&)'; do
    [[ $symbols == *"$name"* ]] || fail "libkeltram_sdk does not export $name"
  done
  # A guard exported without its variable would skip the variable's set-up.
  local guard
  while read -r guard; do
    grep -qxF "$guard" <<<"$(sed -n 's/^[0-9a-f]* [a-zA-Z] \(.*\)@@.*/\1/p' <<<"$symbols")" ||
      fail "libkeltram_sdk exports the guard of $guard, not the variable"
  done < <(sed -n 's/^[0-9a-f]* [a-zA-Z] guard variable for \(.*\)@@.*/\1/p' <<<"$symbols")
  local leaked
  leaked=$(grep -E 'keltram_sdk::(decoding|syntax|text|unicode|transport|json)::|zelto_util::|simdjson::|keltram_sdk::(post_body|post_json_raw|post_encoded|report_decode_failure|padded_body|inner_of|decode\()' <<<"$symbols")
  [[ -z $leaked ]] || fail "libkeltram_sdk exports internals: $(head -3 <<<"$leaked")"

  # pkg-config finds its prefix from where the file lies.
  if command -v pkg-config >/dev/null; then
    local flags
    flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs keltram_sdk) || fail "pkg-config keltram_sdk failed"
    local include
    include=$(grep -o -- '-I[^ ]*' <<<"$flags" | head -1)
    [[ -n $include && $(realpath -m "${include#-I}") == $(realpath "$inc") ]] ||
      fail "pkg-config gives no include folder of the install: $flags"
    [[ " $flags " == *" -lkeltram_sdk "* ]] || fail "pkg-config does not link -lkeltram_sdk: $flags"
    [[ $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion keltram_sdk) == 0.* ]] || fail "pkg-config version is not 0.x"
  fi
}

examples() {
  local generator=$1 devgateway=$2 source=$3
  local out=$root/examples
  if ! "$cmake" -S "$source/examples" -B "$out" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$root$prefix" >"$root/examples.log" 2>&1 ||
    ! "$cmake" --build "$out" >>"$root/examples.log" 2>&1; then
    cat "$root/examples.log" >&2
    fail "examples/ does not build against the staged SDK"
    return
  fi
  for program in chat image blocking; do
    # Read whole first: grep -q would stop early, and pipefail would count ldd's broken pipe.
    local libraries
    libraries=$(ldd "$out/$program")
    [[ $libraries == *"libkeltram_sdk.so.0 => $root"* ]] ||
      fail "$program does not load the staged libkeltram_sdk: $(grep keltram <<<"$libraries")"
  done

  coproc gateway { exec "$devgateway" --port 0; }
  local word port
  read -r -u "${gateway[0]}" word port
  [[ $word == port && -n $port ]] || {
    fail "devgateway did not say its port"
    return
  }
  export ORU_API_KEY=example-key ORU_BASE_URL=http://127.0.0.1:$port HOME=$root

  local answer status
  answer=$("$out/chat" "How are you today?" 2>"$root/chat.err")
  status=$?
  ((status == 0)) || fail "chat exited $status: $(cat "$root/chat.err")"
  [[ $answer == 'You said: "How are you today?" (4 words)' ]] || fail "chat printed '$answer'"
  grep -q '^model claude-sonnet-5, request .\+, [1-9][0-9]* ticks$' "$root/chat.err" ||
    fail "chat reported no metadata: $(cat "$root/chat.err")"

  answer=$("$out/image" "a red kite" "$root/kite.png" 2>"$root/image.err")
  status=$?
  ((status == 0)) || fail "image exited $status: $(cat "$root/image.err")"
  [[ $(head -c 8 "$root/kite.png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    fail "image wrote no PNG file ($answer)"

  answer=$("$out/blocking" "a red kite" "$root/blocking.png" 2>"$root/blocking.err")
  status=$?
  ((status == 0)) || fail "blocking exited $status: $(cat "$root/blocking.err")"
  [[ $answer == 'You said: "a red kite" (3 words)'$'\n'"$root/blocking.png: "[1-9]*" bytes" ]] ||
    fail "blocking printed '$answer'"
  [[ $(head -c 8 "$root/blocking.png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    fail "blocking wrote no PNG file"

  kill "$gateway_PID" 2>/dev/null
  wait "$gateway_PID" 2>/dev/null
  # With the gateway gone, the failure reaches the caller as one "oru: " line.
  answer=$("$out/chat" hi 2>&1)
  status=$?
  [[ $status == 1 && $answer == "oru: "* && $answer != *$'\n'* ]] || fail "chat without a gateway exited $status: '$answer'"
}

case $mode in
  layout) layout "$@" ;;
  examples) examples "$@" ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
finish "sdk $mode OK"
