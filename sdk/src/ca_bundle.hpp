#pragma once
// The public root authorities trusted for HTTPS, compiled in from the build
// machine's PEM bundle so that the operating system's store is never consulted.
#include <cstddef>

namespace keltram_sdk::transport {

extern const unsigned char CA_BUNDLE[];
extern const std::size_t CA_BUNDLE_SIZE;

}  // namespace keltram_sdk::transport
