# Writes OUTPUT: a C++ source defining the bytes of the PEM bundle INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}; do not edit.\n"
  "#include \"ca_bundle.hpp\"\n\n"
  "namespace keltram_sdk::transport {\n\n"
  "const unsigned char CA_BUNDLE[] = {\n${bytes}0};\n"
  "const std::size_t CA_BUNDLE_SIZE = ${size};\n\n"
  "}  // namespace keltram_sdk::transport\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
