#pragma once
// The gallery folder: saving the media of one gateway answer there, and
// printing where they went. A save never replaces a file and never leaves a
// partial one under a gallery name.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fail.hpp"

namespace oru {

// One medium of a gateway answer: Base64 text (or an http(s) address) and its format word.
struct MediaItem {
  std::string_view data;
  std::string_view format;
};

// HOME joined with "Pictures" and "generated"; "HOME unset" when HOME is not set.
Result<std::filesystem::path> gallery_dir();

// Writes each item to the gallery folder as "oru-{prefix}-{millis}-{index}.{format}"
// and returns one location per item: the file's path as text, or an address
// item's data untouched. Stops at the first failure; files saved before it stay.
Result<std::vector<std::string>> save_all(std::string_view prefix, std::span<const MediaItem> items);

// save_all with the clock read as `millis`.
Result<std::vector<std::string>> save_all_at(std::string_view prefix, std::span<const MediaItem> items,
                                             std::uint64_t millis);

// Prints the locations on standard output, one per line, or with `json` as
// one compact JSON array on one line.
void report_saved(std::span<const std::string> locations, bool json);

// A path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace oru
