#pragma once
// The pictures the preview draws: png, jpeg, webp and gif, told apart by their
// first bytes, their size read from the header before anything is decoded,
// and decoded to RGBA by Debian's libpng, libjpeg-turbo and libwebp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace oru::preview {

enum class Format { Png, Jpeg, Webp, Gif };

// Neither side of a picture is decoded past this many pixels.
inline constexpr std::uint32_t MAX_SIDE = 8192;

struct Header {
  Format format = Format::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// RGBA, 8 bits a channel, not premultiplied, rows without padding.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The format's name as users know it, e.g. "png".
std::string_view format_name(Format format);

// The format that `bytes` begin as; none for anything else.
std::optional<Format> sniff(std::string_view bytes);

// The format and size, from the header alone; fails for another format, a
// header cut short, a side of 0 or one past MAX_SIDE.
tl::expected<Header, std::string> read_header(std::string_view bytes);

// The picture decoded, checked by read_header first. A jpeg is decoded at the
// smallest of its scales that still covers `want_width`×`want_height` (0: any
// size will do); webp and png at their own size. A gif is not decoded.
tl::expected<Rgba, std::string> decode(std::string_view bytes, std::uint32_t want_width = 0,
                                       std::uint32_t want_height = 0);

}  // namespace oru::preview
