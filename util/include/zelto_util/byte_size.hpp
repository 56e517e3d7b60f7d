#pragma once
// A size in bytes as people read it, written once for every place that shows one.
#include <cstdint>
#include <string>

namespace zelto_util {

// "512 B" below 1 KiB, else one decimal and the binary unit that keeps the
// number below 1024 once rounded: "1.0 KiB", "1.5 MiB", "1.0 MiB" for
// 1 048 575 bytes (never "1024.0 KiB"), up to TiB.
std::string byte_size_text(std::uint64_t bytes);

}  // namespace zelto_util
