#!/usr/bin/env bash
# What a C++ user of the SDK gets from `cmake --install`, staged with DESTDIR.
#   sdk_test.sh layout   CMAKE BUILD_DIR LIBDIR INCLUDEDIR CXX SOVERSION
#     the files, the SONAME, only public headers (which compile on their own
#     against the install, and stop an older C++ with one #error), the
#     umbrella header, the exported symbols, the pkg-config file.
#   sdk_test.sh examples CMAKE BUILD_DIR GENERATOR DEVGATEWAY SOURCE_DIR SOVERSION
#     examples/ configured and built as a project of its own with
#     find_package(keltram_sdk), then run against the demo gateway on 127.0.0.1:
#     the coroutine examples and the blocking one.
#   sdk_test.sh consumer CMAKE BUILD_DIR GENERATOR CXX LIBDIR
#     a program that sets no C++ standard, built with find_package(keltram_sdk)
#     and with plain CXX and pkg-config, then run.
#   sdk_test.sh docs     CMAKE BUILD_DIR CXX LIBDIR GUIDE
#     every ```cpp block of GUIDE (docs/sdk.md) compiled as a translation unit
#     of its own against the install with pkg-config's flags; a block with a
#     main() is linked too; the guide names no file of the source tree.
. "$(dirname "$0")/lib.sh"
mode=$1 cmake=$2 build=$3
shift 3
prefix=/usr

root=$scratch
stage_install "$cmake" "$build" "$root" "$prefix"

layout() {
  local libdir=$1 includedir=$2 cxx=$3 soversion=$4
  local lib=$root$prefix/$libdir inc=$root$prefix/$includedir
  local real
  real=$(cd "$lib" && ls libkeltram_sdk.so.*.*.* 2>/dev/null)
  [[ -n $real && -f $lib/$real ]] || {
    fail "no libkeltram_sdk.so.X.Y.Z in $lib"
    return
  }
  local so=libkeltram_sdk.so.$soversion
  [[ $real == "$so".* ]] || fail "the library's file $real is not named after its SONAME $so"
  [[ $(readlink "$lib/$so") == "$real" ]] || fail "$so does not point at $real"
  [[ $(readlink "$lib/libkeltram_sdk.so") == "$so" ]] || fail "libkeltram_sdk.so does not point at $so"
  local soname
  soname=$(readelf -d "$lib/$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ $soname == "$so" ]] || fail "SONAME is '$soname'"
  [[ -f $lib/cmake/keltram_sdk/keltram_sdkConfig.cmake && -f $lib/cmake/keltram_sdk/keltram_sdkConfigVersion.cmake ]] ||
    fail "no CMake package under $lib/cmake/keltram_sdk"

  # Exactly the public headers, each including only public ones: a translation
  # unit that includes every one of them compiles against the install alone.
  local want="async.hpp audio.hpp base_url.hpp blocking.hpp chat.hpp client.hpp config.hpp error.hpp image.hpp json.hpp
    keltram_sdk.hpp payload.hpp transport.hpp video.hpp"
  want=$(tr -s ' \n' '  ' <<<"$want" | sed 's/ $//')
  local got
  got=$(cd "$inc/keltram_sdk" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')
  [[ $got == "$want" ]] || fail "installed headers are '$got', want '$want'"
  if grep -n '#include "' "$inc"/keltram_sdk/*.hpp; then
    fail "an installed header includes a header of its own folder by quotes"
  fi
  for h in $want; do printf '#include <keltram_sdk/%s>\n' "$h"; done >"$root/all.cpp"
  "$cxx" -std=c++20 -fsyntax-only -I"$inc" "$root/all.cpp" || fail "the installed headers do not compile against the install alone"

  # The umbrella header names every other public one; each public header reads
  # config.hpp first, so an older standard meets its #error before anything else.
  local header
  for header in $(cd "$inc/keltram_sdk" && find . -type f -name '*.hpp' | sed 's|^\./||' | sort); do
    [[ $header == keltram_sdk.hpp || $header == config.hpp || $header == detail/* ]] && continue
    grep -qxF "#include <keltram_sdk/$header>" "$inc/keltram_sdk/keltram_sdk.hpp" ||
      fail "keltram_sdk.hpp does not include $header"
  done
  for header in $(cd "$inc/keltram_sdk" && find . -type f -name '*.hpp' | sed 's|^\./||' | sort); do
    [[ $header == config.hpp ]] && continue
    [[ $(grep -m1 '^#include' "$inc/keltram_sdk/$header") == '#include <keltram_sdk/config.hpp>' ]] ||
      fail "$header does not include <keltram_sdk/config.hpp> first"
  done
  # One enumerator style across the public headers: lower case with underscores.
  local odd
  odd=$(awk '
function check(list,   n, parts, i, name) {
  n = split(list, parts, ",")
  for (i = 1; i <= n; i++) {
    name = parts[i]
    sub(/\/\/.*/, "", name)
    sub(/=.*/, "", name)
    gsub(/[ \t]/, "", name)
    if (name != "" && name !~ /^[a-z][a-z0-9_]*$/) print FILENAME ": " name
  }
}
/enum class/ && /\{.*\}/ { s = $0; sub(/^[^{]*\{/, "", s); sub(/\}.*/, "", s); check(s); next }
/enum class/ && /\{/ { inside = 1; next }
inside && /^[ \t]*\}/ { inside = 0; next }
inside { s = $0; sub(/\/\/.*/, "", s); check(s) }' "$inc"/keltram_sdk/*.hpp)
  [[ -z $odd ]] || fail "enumerators of the public headers not in lower case with underscores: $odd"
  printf '#include <keltram_sdk/keltram_sdk.hpp>\n' >"$root/old.cpp"
  local std first
  for std in c++17 gnu++14; do
    "$cxx" -std=$std -fsyntax-only -I"$inc" "$root/old.cpp" 2>"$root/old.err" &&
      fail "the headers compile as $std"
    first=$(grep -m1 ': error: ' "$root/old.err")
    [[ $first == *"config.hpp:"*": error: #error \"keltram_sdk needs C++20: compile with -std=c++20 or later"* ]] ||
      fail "compiled as $std, the first error is not the headers' own: '$first'"
    # ... and the compiler stops there, without a wall of errors from Boost.
    [[ $(grep -c ': error: ' "$root/old.err") == 1 && $(grep -c ': fatal error: ' "$root/old.err") == 1 ]] ||
      fail "compiled as $std, the headers give more than their one error: $(head -c 2000 "$root/old.err")"
  done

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
  leaked=$(grep -E 'keltram_sdk::(decoding|syntax|text|unicode|transport|json)::|zelto_util::|simdjson::|keltram_sdk::(post_body|post\(|report_decode_failure|padded_body|inner_of|decode\(|encode\(|reason_phrase|parse_api_error_from_text|is_permanent_error|parse_response_meta)' <<<"$symbols")
  [[ -z $leaked ]] || fail "libkeltram_sdk exports internals: $(head -3 <<<"$leaked")"

  # pkg-config finds its prefix from where the file lies.
  if need pkg-config pkgconf; then
    local flags
    flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs keltram_sdk) || fail "pkg-config keltram_sdk failed"
    local include
    include=$(grep -o -- '-I[^ ]*' <<<"$flags" | head -1)
    [[ -n $include && $(realpath -m "${include#-I}") == $(realpath "$inc") ]] ||
      fail "pkg-config gives no include folder of the install: $flags"
    [[ " $flags " == *" -lkeltram_sdk "* ]] || fail "pkg-config does not link -lkeltram_sdk: $flags"
    [[ " $flags " == *" -std=c++20 "* ]] || fail "pkg-config does not ask for C++20: $flags"
    [[ $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion keltram_sdk) == 0.* ]] || fail "pkg-config version is not 0.x"
  fi
}

examples() {
  local generator=$1 devgateway=$2 source=$3 soversion=$4
  local out=$root/examples
  # Configured as the examples say, with no build type.
  if ! "$cmake" -S "$source/examples" -B "$out" -G "$generator" \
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
    [[ $libraries == *"libkeltram_sdk.so.$soversion => $root"* ]] ||
      fail "$program does not load the staged libkeltram_sdk: $(grep keltram <<<"$libraries")"
  done

  coproc gateway { exec "$devgateway" --port 0; }
  local word port
  read -r -u "${gateway[0]}" word port
  [[ $word == port && -n $port ]] || {
    fail "devgateway did not say its port"
    return
  }
  export ORU_API_KEY=sk-demo-local-gateway ORU_BASE_URL=http://127.0.0.1:$port HOME=$root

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

consumer() {
  local generator=$1 cxx=$2 libdir=$3
  local lib=$root$prefix/$libdir project=$root/consumer
  mkdir -p "$project"
  # A refused key, then one question to a listener that hangs up at once: the
  # library's wire runs on the program's own io_context.
  cat >"$project/main.cpp" <<'CPP'
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <keltram_sdk/keltram_sdk.hpp>

namespace asio = boost::asio;

int main() {
  auto refused = keltram_sdk::ClientBuilder("bad\nkey").build();
  if (refused) {
    return 1;
  }
  std::printf("%s\n", keltram_sdk::to_string(refused.error()).c_str());

  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto client = keltram_sdk::ClientBuilder("key")
                    .base_url("http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()))
                    .build();
  if (!client) {
    return 1;
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await listener.async_accept(asio::use_awaitable);
        socket.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        keltram_sdk::ChatRequest request;
        request.model = "m";
        request.messages.push_back(keltram_sdk::ChatMessage::user("hi"));
        auto answer = co_await client->chat(request);
        std::printf("%s\n", answer ? "answered" : keltram_sdk::to_string(answer.error()).c_str());
      },
      asio::detached);
  io.run();
  return 0;
}
CPP
  # No CMAKE_CXX_STANDARD: the imported target asks for C++20 itself.
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
find_package(keltram_sdk 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE keltram_sdk::keltram_sdk)
CMAKE
  check_consumer() {
    local program=$1 how=$2 out
    out=$(LD_LIBRARY_PATH=$lib "$program" 2>&1)
    local status=$?
    local first=${out%%$'\n'*} second=${out#*$'\n'}
    [[ $status == 0 && $first == "oru: "*invalid_api_key* && $second == "oru: http error: "* && $second != *$'\n'* ]] ||
      fail "the program built with $how exited $status: '$out'"
    [[ $(LD_LIBRARY_PATH=$lib ldd "$program") == *"libkeltram_sdk.so."*" => $lib/"* ]] ||
      fail "the program built with $how does not load the staged libkeltram_sdk"
  }

  if "$cmake" -S "$project" -B "$project/build" -G "$generator" -DCMAKE_PREFIX_PATH="$root$prefix" >"$root/cmake.log" 2>&1 &&
    "$cmake" --build "$project/build" >>"$root/cmake.log" 2>&1; then
    check_consumer "$project/build/consumer" "find_package"
  else
    head -c 4000 "$root/cmake.log" >&2
    fail "a project that sets no C++ standard does not build with find_package(keltram_sdk)"
  fi

  # g++ 12 defaults to C++17: the flags pkg-config gives must be enough.
  local flags
  if flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs keltram_sdk) &&
    "$cxx" -o "$project/by-pkg-config" "$project/main.cpp" $flags 2>"$root/pkg-config.log"; then
    check_consumer "$project/by-pkg-config" "pkg-config"
  else
    head -c 4000 "$root/pkg-config.log" >&2
    fail "'$cxx main.cpp \$(pkg-config --cflags --libs keltram_sdk)' does not build"
  fi
}

docs() {
  local cxx=$1 libdir=$2 guide=$3
  local lib=$root$prefix/$libdir out=$root/docs
  mkdir -p "$out"
  # Each block is written to snippet-LINE.cpp, LINE being where it starts in the guide.
  awk -v out="$out" '
    /^```cpp[[:space:]]*$/ { file = sprintf("%s/snippet-%d.cpp", out, NR + 1); next }
    /^```/ && file != "" { close(file); file = ""; next }
    file != "" { print > file }
  ' "$guide"
  # The -dev package ships the guide without the source tree: it cites none of it.
  local cited
  if cited=$(grep -noE '`(sdk|tests|testing|packaging|scripts|modules|core|util|bench|build[^`]*)/[^`]*`|CMakeLists\.txt|build/test' "$guide"); then
    fail "$(basename "$guide") cites what a package user does not have: $(tr '\n' ' ' <<<"$cited")"
  fi
  local snippets=("$out"/snippet-*.cpp)
  [[ -e ${snippets[0]} ]] || {
    fail "$guide has no \`\`\`cpp block"
    return
  }
  local cflags libs
  cflags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags keltram_sdk) &&
    libs=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --libs keltram_sdk) || {
    fail "pkg-config keltram_sdk failed"
    return
  }
  local snippet line
  for snippet in "${snippets[@]}"; do
    line=${snippet##*-}
    line=${line%.cpp}
    # A block with a main() is a program: linked as well, so what it calls is exported.
    local what=(-c -o "${snippet%.cpp}.o" "$snippet" $cflags)
    grep -qE '^int main\(' "$snippet" && what=(-o "${snippet%.cpp}" "$snippet" $cflags $libs)
    if ! "$cxx" "${what[@]}" 2>"$snippet.log"; then
      head -c 3000 "$snippet.log" >&2
      fail "the block at $(basename "$guide"):$line does not compile against the installed library"
    fi
  done
  echo "${#snippets[@]} blocks of $(basename "$guide") compiled"
}

case $mode in
  layout) layout "$@" ;;
  examples) examples "$@" ;;
  consumer) consumer "$@" ;;
  docs) docs "$@" ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
finish "sdk $mode OK"
