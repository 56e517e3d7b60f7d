#pragma once
// Names the format of a byte buffer by its signature: executables, e-books,
// images, video, audio, fonts, documents, archives, then a few text formats.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace zelto_core::media::sniff {

// The MIME text of the first catalogue format whose signature `head` matches;
// nothing for unknown content (plain text included).
std::optional<std::string_view> sniff(std::span<const std::byte> head);

}  // namespace zelto_core::media::sniff
