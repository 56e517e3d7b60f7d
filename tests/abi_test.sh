#!/usr/bin/env bash
# The library's ABI against the stored baseline of its SONAME (docs/sdk.md,
# "ABI policy"), with Debian's abigail-tools.
#   abi_test.sh check LIBRARY BASELINE HEADERS_DIR...
#     fails on any change but added functions and variables: a type of the
#     public headers that changes layout, a symbol that goes or changes.
#   abi_test.sh write LIBRARY BASELINE HEADERS_DIR...
#     stores the library's ABI as BASELINE (the keltram_sdk_abi_baseline target).
# Types not defined in HEADERS_DIR (the library's own state behind a pointer)
# are private and do not count.
. "$(dirname "$0")/lib.sh"
mode=$1 library=$2 baseline=$3
shift 3
headers=()
for dir in "$@"; do headers+=(--headers-dir2 "$dir"); done

# Status 77 is the skip ctest is told of: said on the output, never silent.
tool=abidiff
[[ $mode == write ]] && tool=abidw
need $tool abigail-tools || exit "$(skip_status)"
# Without DWARF only symbol names could be compared, not layouts.
readelf -S "$library" | grep -q ' \.debug_info ' || {
  echo "SKIPPED: $library has no debug information (build with RelWithDebInfo or Debug)"
  exit 77
}

case $mode in
  write)
    # Without the build's own paths, and with type ids made from the types
    # (not from their order), so that a renewed file differs where the ABI does.
    abidw "${headers[@]/--headers-dir2/--headers-dir}" --drop-private-types --exported-interfaces-only \
      --no-corpus-path --no-comp-dir-path --type-id-style hash --out-file "$baseline" "$library" ||
      fail "abidw could not read $library"
    finish "wrote $baseline"
    ;;
  check)
    [[ -f $baseline ]] || {
      fail "no baseline $baseline: a new SONAME needs its baseline written (docs/sdk.md, \"ABI policy\")"
      exit 1
    }
    # Exit bits: 1 error, 2 usage, 4 a change, 8 an incompatible change. Added
    # symbols are left out of the report (--no-added-syms), so any bit fails.
    abidiff --no-added-syms --exported-interfaces-only --drop-private-types "${headers[@]}" \
      "$baseline" "$library" >"$scratch/report.txt" 2>&1
    status=$?
    if ((status != 0)); then
      head -c 20000 "$scratch/report.txt"
      fail "abidiff exited $status: the ABI of $(basename "$library") differs from $(basename "$baseline")"
    fi
    finish "ABI of $(basename "$library") unchanged against $(basename "$baseline")"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
