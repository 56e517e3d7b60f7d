#!/usr/bin/env bash
# Each binary holds only its side: the program no saving, Base64, interrupt
# or HTTP code; the module no gallery, page, help or usage code.
#   sides_test.sh PROGRAM MODULE
source "$(dirname "$0")/../../../tests/lib.sh"

program=$1
module=$2

# refuse BINARY PATTERN...: each pattern (an extended regex) must match none
# of the binary's symbols, demangled.
refuse() {
  local binary=$1
  shift
  local symbols
  if ! symbols=$(nm -C "$binary" 2>&1); then
    fail "nm $binary: $symbols"
    return
  fi
  [[ -n "$symbols" ]] || fail "nm $binary lists no symbols"
  local pattern found
  for pattern in "$@"; do
    if found=$(grep -E -m 3 -- "$pattern" <<<"$symbols"); then
      fail "$(basename "$binary") holds what is not its own ($pattern):"$'\n'"$found"
    fi
  done
}

# Both sides share the parser: a test that found nothing would prove nothing.
for binary in "$program" "$module"; do
  grep -q 'oru::parse(' <<<"$(nm -C "$binary")" || fail "$(basename "$binary") has no oru::parse: the names have changed"
done

refuse "$program" 'oru::save_all' 'oru::check_writable' 'oru::keep_provenance' 'zelto_util::base64::' \
  'oru::interrupt::' 'oru::progress::' 'oru::perform_words' 'keltram_sdk::Client' 'boost::asio' 'simdjson' ' curl_'

refuse "$module" 'oru::list_gallery' 'oru::GalleryPage' 'oru::file_url' 'oru::render_usage' 'oru::usage_of' \
  'oru::help_text' 'oru::run_local' 'oru::run_program' 'oru::[A-Z]+_USAGE'

finish "each binary holds only its side"
