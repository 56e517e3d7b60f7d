/*
 * Writes and reads PNG files, with zlib doing the compression and checksums. The encoder filters
 * the rows, packs them into one IDAT chunk and puts the header before it. The decoder first walks
 * the chunks to gather the header, palette, transparency and compressed data, then works out the
 * row layout, inflates to exactly that size, undoes the filters and converts the samples to 8-bit
 * RGBA. Each check on the header comes before the code that relies on it, so their order matters.
 */
#include "png.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <zlib.h>

namespace devgateway {
namespace {

constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// Reads big-endian. Each char passes through unsigned char first, or a byte of 0x80 and above
// could sign-extend and set the higher bits. The caller makes sure that four bytes are there.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::uint32_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1]));
}

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24 & 0xff);
  out += static_cast<char>(v >> 16 & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
  out += static_cast<char>(v & 0xff);
}

// The checksum covers the type and the data but not the length field.
std::uint32_t chunk_crc(std::string_view type, std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(crc);
}

// The length counts the data alone, so a chunk with no data still takes 12 bytes: length, type and
// CRC.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  put_u32(out, chunk_crc(type, data));
}

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours: the one nearest to a
// + b - c wins, and ties go to a, then b. With a = 10, b = 20, c = 12, p is 18 and the distances
// are 8, 2 and 6, so the result is 20. Plain int is needed because p can run from -255 to 510.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a);
  int pb = std::abs(p - b);
  int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) {
    return static_cast<std::uint8_t>(a);
  }
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;
  int colour = 0;
  bool interlaced = false;
};

// Samples per pixel for a PNG colour type. Type 3 has one, the palette index. The 0 for unknown
// types is not used in decoding, as depth_allowed refuses them first.
int channels_of(int colour) {
  switch (colour) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// Depths below 8 occur only with one sample per pixel. This test also leaves colour 6 as the only
// type that reaches the default case of the pixel loop in decode_png.
bool depth_allowed(int colour, int depth) {
  switch (colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// One of the seven Adam7 passes, or the whole picture when not interlaced.
struct Pass {
  // Pixel (x, y) of a pass belongs at (x0 + x * dx, y0 + y * dy) in the picture.
  std::uint32_t x0 = 0, y0 = 0, dx = 1, dy = 1;
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;  // bytes per row, without the filter byte
};

std::vector<Pass> passes_of(const Header& h) {
  static constexpr std::array<std::array<std::uint32_t, 4>, 7> ADAM7{
      {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::vector<Pass> passes;
  auto add = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t dx, std::uint32_t dy) {
    Pass p{x0, y0, dx, dy, 0, 0, 0};
    // Rounds up, so that a partly covered step still counts: at width 5 the pass starting at
    // column 4 has (5 - 4 + 7) / 8 = 1 pixel per row. The comparison comes first because the
    // unsigned subtraction would wrap in a picture narrower than x0.
    p.width = h.width > x0 ? (h.width - x0 + dx - 1) / dx : 0;
    p.height = h.height > y0 ? (h.height - y0 + dy - 1) / dy : 0;
    // Rows are padded to whole bytes: 5 pixels of one 2-bit sample are 10 bits, so (10 + 7) / 8
    // gives 2 bytes.
    p.stride = (static_cast<std::size_t>(p.width) * channels_of(h.colour) * h.depth + 7) / 8;
    // An empty pass has no bytes in the stream, not even filter bytes, so keeping it would shift
    // the passes that follow.
    if (p.width > 0 && p.height > 0) {
      passes.push_back(p);
    }
  };
  if (h.interlaced) {
    for (const auto& a : ADAM7) {
      add(a[0], a[1], a[2], a[3]);
    }
  } else {
    add(0, 0, 1, 1);
  }
  return passes;
}

// Inflates into a buffer of exactly `want` bytes. A stream that holds more stops when the buffer
// is full, so the memory used is bounded by the header's picture size and not by the compressed
// data.
tl::expected<std::string, std::string> inflate_all(std::string_view compressed, std::size_t want) {
  std::string out(want, '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return tl::make_unexpected(std::string("cannot start zlib"));
  }
  // zlib's input pointer is not const by default, but inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  std::size_t got = zs.total_out;
  inflateEnd(&zs);
  // A full buffer before the stream's end means trailing data, which readers ignore.
  bool full = got == want;
  if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && full)) {
    if (!full) {
      return tl::make_unexpected(std::string("image data is too short"));
    }
    return out;
  }
  // There is still room in the output here, so it was the input that ran out.
  if (rc == Z_BUF_ERROR) {
    return tl::make_unexpected(std::string("image data is too short"));
  }
  return tl::make_unexpected(std::string("image data is damaged"));
}

// Undoes the per-row filters of one pass in place; `rows` holds (1 + stride) bytes per row.
tl::expected<void, std::string> unfilter(std::uint8_t* rows, const Pass& p, std::size_t bpp) {
  // Null on the first row of each pass, where the row above counts as zeros; interlaced passes are
  // filtered independently of each other.
  const std::uint8_t* prev = nullptr;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* line = rows + y * (p.stride + 1);
    std::uint8_t filter = line[0];
    std::uint8_t* cur = line + 1;
    for (std::size_t i = 0; i < p.stride; ++i) {
      // `bpp` reaches back one whole pixel. The neighbours must already be restored, so the loops
      // have to run left to right and top to bottom.
      int a = i >= bpp ? cur[i - bpp] : 0;
      int b = prev ? prev[i] : 0;
      int c = prev && i >= bpp ? prev[i - bpp] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          // The sum wraps modulo 256, as the filters require: 250 + 10 gives 4.
          cur[i] = static_cast<std::uint8_t>(cur[i] + a);
          break;
        case 2:
          cur[i] = static_cast<std::uint8_t>(cur[i] + b);
          break;
        case 3:
          // The average is taken in int, so a + b keeps its ninth bit: 200 and 100 give 150.
          cur[i] = static_cast<std::uint8_t>(cur[i] + (a + b) / 2);
          break;
        case 4:
          cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(a, b, c));
          break;
        default:
          return tl::make_unexpected(fmt::format("unknown row filter {}", filter));
      }
    }
    prev = cur;
  }
  return {};
}

// `row` starts after the filter byte and `index` counts samples, not pixels. Small samples are
// packed from the high bits down: at depth 2, index 5 starts at bit 10, so it is in byte 1,
// shifted down by 8 - 2 - 2 = 4 and masked with 3.
std::uint32_t sample(const std::uint8_t* row, std::size_t index, int depth) {
  if (depth == 8) {
    return row[index];
  }
  if (depth == 16) {
    return static_cast<std::uint32_t>(row[2 * index]) << 8 | row[2 * index + 1];
  }
  std::size_t bit = index * static_cast<std::size_t>(depth);
  int shift = 8 - depth - static_cast<int>(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << depth) - 1);
}

// Scales so that the largest sample becomes 255: at depth 2, the value 2 gives 2 * 255 / 3 = 170.
// Depth 8 comes through unchanged, and depth 16 keeps its high byte.
std::uint8_t to_8bit(std::uint32_t v, int depth) {
  if (depth == 16) {
    return static_cast<std::uint8_t>(v >> 8);
  }
  return static_cast<std::uint8_t>(v * 255 / ((1u << depth) - 1));
}

}  // namespace

std::string encode_png(const Image& image) {
  // A single pixel with alpha below 255 makes the file carry four channels. Otherwise alpha is
  // left out, and decode_png puts 255 back.
  bool opaque = true;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    opaque = opaque && image.rgba[i] == 255;
  }
  const std::size_t channels = opaque ? 3 : 4;
  const std::size_t stride = image.width * channels;

  // Each row is stored with the Sub filter: gradients then compress well.
  std::string raw;
  raw.reserve(image.height * (stride + 1));
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw += '\x01';
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* px = image.at(x, y);
      const std::uint8_t* left = x > 0 ? image.at(x - 1, y) : nullptr;
      for (std::size_t c = 0; c < channels; ++c) {
        // The difference wraps modulo 256 and unfilter's case 1 adds it back: 10 after 12 is
        // stored as 254, and 254 + 12 wraps to 10.
        raw += static_cast<char>(static_cast<std::uint8_t>(px[c] - (left ? left[c] : 0)));
      }
    }
  }
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf packed_size = static_cast<uLongf>(packed.size());
  // Cannot fail: the output buffer has the bound zlib asks for.
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  // compress2 has replaced packed_size with the real length, so the unused tail is cut off.
  packed.resize(packed_size);

  std::string ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr += '\x08';                    // bit depth
  ihdr += opaque ? '\x02' : '\x06';  // truecolour, with or without alpha
  ihdr += std::string(3, '\0');      // deflate, adaptive filters, no interlace

  std::string out(SIGNATURE);
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

tl::expected<Image, std::string> decode_png(std::string_view bytes) {
  // Input shorter than the signature gives a shorter substr, which compares unequal.
  if (bytes.substr(0, SIGNATURE.size()) != SIGNATURE) {
    return tl::make_unexpected(std::string("not a PNG file"));
  }
  Header h;
  bool have_header = false;
  std::string idat, palette, trns;
  for (std::size_t pos = SIGNATURE.size(); pos < bytes.size();) {
    if (bytes.size() - pos < 12) {
      return tl::make_unexpected(std::string("file is cut short"));
    }
    std::uint32_t length = read_u32(bytes, pos);
    // Comparing with what remains after the 12 fixed bytes avoids adding to an untrusted length;
    // the check above keeps the subtraction from wrapping.
    if (length > 0x7fffffffu || bytes.size() - pos - 12 < length) {
      return tl::make_unexpected(std::string("file is cut short"));
    }
    std::string_view type = bytes.substr(pos + 4, 4);
    std::string_view data = bytes.substr(pos + 8, length);
    if (chunk_crc(type, data) != read_u32(bytes, pos + 8 + length)) {
      return tl::make_unexpected(fmt::format("bad CRC in the {} chunk", type));
    }
    pos += 12 + length;
    if (!have_header && type != "IHDR") {
      return tl::make_unexpected(std::string("the IHDR chunk is not first"));
    }
    if (type == "IHDR") {
      if (length != 13) {
        return tl::make_unexpected(std::string("the IHDR chunk has the wrong size"));
      }
      h.width = read_u32(data, 0);
      h.height = read_u32(data, 4);
      h.depth = static_cast<unsigned char>(data[8]);
      h.colour = static_cast<unsigned char>(data[9]);
      h.interlaced = data[12] == 1;
      if (h.width == 0 || h.height == 0 || h.width > 0x7fffffffu || h.height > 0x7fffffffu) {
        return tl::make_unexpected(std::string("the picture has no valid size"));
      }
      // The sizes are widened before multiplying, and the limit applies before any buffer is sized
      // from them.
      if (static_cast<std::uint64_t>(h.width) * h.height > MAX_PIXELS) {
        return tl::make_unexpected(fmt::format("{}x{} is too large", h.width, h.height));
      }
      // Bytes 10 and 11 are the compression and filter methods, for which PNG defines only 0. Byte
      // 12 is 0 for no interlace or 1 for Adam7.
      if (!depth_allowed(h.colour, h.depth) || data[10] != 0 || data[11] != 0 ||
          static_cast<unsigned char>(data[12]) > 1) {
        return tl::make_unexpected(std::string("the IHDR chunk holds an invalid format"));
      }
      have_header = true;
    } else if (type == "PLTE") {
      // Three bytes per colour and at most 256 colours, hence 768.
      if (length % 3 != 0 || length > 768) {
        return tl::make_unexpected(std::string("the palette is damaged"));
      }
      palette = data;
    } else if (type == "tRNS") {
      // Kept raw, because its meaning depends on the colour type: one alpha per palette entry, or
      // a single transparent colour.
      trns = data;
    } else if (type == "IDAT") {
      // The IDAT chunks together form one zlib stream that may be split at any byte, so they are
      // joined before inflating.
      idat += data;
    } else if (type == "IEND") {
      break;
    } else if ((static_cast<unsigned char>(type[0]) & 0x20) == 0) {
      // A capital first letter marks a chunk that a reader must understand. Others, such as tEXt,
      // are skipped.
      return tl::make_unexpected(fmt::format("unknown critical chunk {}", type));
    }
  }
  if (!have_header) {
    return tl::make_unexpected(std::string("file is cut short"));
  }
  if (idat.empty()) {
    return tl::make_unexpected(std::string("no image data"));
  }
  if (h.colour == 3 && palette.empty()) {
    return tl::make_unexpected(std::string("the palette is missing"));
  }

  const int channels = channels_of(h.colour);
  // The filters work on bytes, so pixels smaller than a byte count as 1; 16-bit RGBA gives 4 * 16
  // / 8 = 8.
  const std::size_t bpp = std::max<std::size_t>(1, static_cast<std::size_t>(channels * h.depth / 8));
  const std::vector<Pass> passes = passes_of(h);
  std::size_t raw_size = 0;
  for (const Pass& p : passes) {
    // The 1 is each row's filter byte: an 8-bit RGB picture of 3x2 needs 2 * (9 + 1) = 20 bytes.
    raw_size += p.height * (p.stride + 1);
  }
  auto raw = inflate_all(idat, raw_size);
  if (!raw) {
    return tl::make_unexpected(raw.error());
  }

  // The transparent colour of grey and truecolour files, in raw sample values.
  std::array<std::uint32_t, 3> key{};
  // The comparison uses samples before to_8bit, since different 16-bit values can share a high
  // byte. A tRNS chunk too short for its colour type is ignored.
  const bool keyed = (h.colour == 0 && trns.size() >= 2) || (h.colour == 2 && trns.size() >= 6);
  for (std::size_t i = 0; keyed && i < static_cast<std::size_t>(channels); ++i) {
    key[i] = read_u16(trns, 2 * i);
  }

  Image image(h.width, h.height);
  auto* rows = reinterpret_cast<std::uint8_t*>(raw->data());
  for (const Pass& p : passes) {
    if (auto ok = unfilter(rows, p, bpp); !ok) {
      return tl::make_unexpected(ok.error());
    }
    for (std::uint32_t y = 0; y < p.height; ++y) {
      const std::uint8_t* row = rows + y * (p.stride + 1) + 1;
      for (std::uint32_t x = 0; x < p.width; ++x) {
        // In the pass that starts at column 4 with step 8, x = 1 lands in column 12.
        std::uint8_t* px = image.at(p.x0 + x * p.dx, p.y0 + y * p.dy);
        const std::size_t s = static_cast<std::size_t>(x) * channels;
        switch (h.colour) {
          case 0: {
            std::uint32_t v = sample(row, s, h.depth);
            px[0] = px[1] = px[2] = to_8bit(v, h.depth);
            px[3] = keyed && v == key[0] ? 0 : 255;
            break;
          }
          case 2: {
            std::array<std::uint32_t, 3> v{sample(row, s, h.depth), sample(row, s + 1, h.depth),
                                           sample(row, s + 2, h.depth)};
            for (int c = 0; c < 3; ++c) {
              px[c] = to_8bit(v[c], h.depth);
            }
            px[3] = keyed && v == key ? 0 : 255;
            break;
          }
          case 3: {
            std::uint32_t index = sample(row, s, h.depth);
            // A palette may hold fewer colours than the depth can index, so the index is checked
            // before the palette is read.
            if (index >= palette.size() / 3) {
              return tl::make_unexpected(fmt::format("palette index {} is out of range", index));
            }
            for (int c = 0; c < 3; ++c) {
              px[c] = static_cast<std::uint8_t>(palette[index * 3 + c]);
            }
            // tRNS may list fewer entries than the palette; the rest are opaque.
            px[3] = index < trns.size() ? static_cast<std::uint8_t>(trns[index]) : 255;
            break;
          }
          case 4: {
            px[0] = px[1] = px[2] = to_8bit(sample(row, s, h.depth), h.depth);
            px[3] = to_8bit(sample(row, s + 1, h.depth), h.depth);
            break;
          }
          default: {
            for (int c = 0; c < 4; ++c) {
              px[c] = to_8bit(sample(row, s + c, h.depth), h.depth);
            }
            break;
          }
        }
      }
    }
    // The next pass starts right after this one. These steps add up to raw_size, so `rows` stays
    // within the inflated data.
    rows += p.height * (p.stride + 1);
  }
  return image;
}

}  // namespace devgateway
