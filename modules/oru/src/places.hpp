#pragma once
// Where media are kept, as both sides see it: the gallery folder, the names of
// the attributes that hold what made a file, and the printed list of places.
#include <filesystem>
#include <span>
#include <string>

#include "fail.hpp"

namespace oru {

// The attribute names, written once for saving and listing.
inline constexpr const char* PROMPT_ATTRIBUTE = "user.xdg.comment";
inline constexpr const char* CREATOR_ATTRIBUTE = "user.xdg.creator";
inline constexpr const char* KIND_ATTRIBUTE = "user.zelto-oru.kind";
inline constexpr const char* MODEL_ATTRIBUTE = "user.zelto-oru.model";
inline constexpr const char* REQUEST_ID_ATTRIBUTE = "user.zelto-oru.request-id";
inline constexpr const char* SOURCE_ATTRIBUTE = "user.zelto-oru.source";
inline constexpr const char* IDEMPOTENCY_KEY_ATTRIBUTE = "user.zelto-oru.idempotency-key";

// HOME joined with "Pictures" and "generated"; "HOME unset" when HOME is not set.
Result<std::filesystem::path> gallery_dir();

// Prints the locations on standard output, one per line, or with `json` as
// one compact JSON array on one line.
void report_saved(std::span<const std::string> locations, bool json);

// A path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace oru
