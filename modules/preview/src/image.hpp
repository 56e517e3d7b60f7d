#pragma once
// The pictures the preview draws: png, jpeg, webp and gif, told apart by their
// first bytes, their size read from the header before anything is decoded,
// and decoded to RGBA by Debian's libpng, libjpeg-turbo and libwebp, no larger
// than they will be shown and within a fixed memory budget.
#include <cstddef>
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

inline constexpr std::size_t MIB = 1024 * 1024;

// What decoding one picture may hold at a time, whatever its header claims:
// the decoder's own buffers and the pixels it hands over. A picture that
// needs more is refused before it is decoded.
inline constexpr std::size_t DECODE_BUDGET = 64 * MIB;

struct Header {
  Format format = Format::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A size in pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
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

// `own` shrunk to fit inside `most`, its aspect kept, at least one pixel each
// way; never larger than `own`. A side of 0 in `most` leaves `own` as it is.
Size shrunk(Size own, Size most);

// The picture decoded, checked by read_header first, at shrunk(its size,
// `most`): png rows and jpeg scanlines go through a box filter as they are
// decoded, jpegs first scaled by libjpeg and webps scaled by libwebp. A
// picture whose decoding needs more than DECODE_BUDGET fails, as does a
// progressive jpeg with too much work in it. A gif is not decoded.
tl::expected<Rgba, std::string> decode(std::string_view bytes, Size most = {});

// The picture as a png file: RGB when it is opaque, else RGBA.
tl::expected<std::string, std::string> encode_png(Rgba picture);

}  // namespace oru::preview
