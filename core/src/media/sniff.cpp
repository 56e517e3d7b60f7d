/*
 * Identifies a buffer by running the predicates of CATALOGUE in order and returning the MIME text
 * of the first that accepts it. Simple formats compare fixed bytes through has and has_any, while
 * containers and audio streams go through small parsers that read brands, element sizes or frame
 * headers. The text helpers tolerate a short buffer, but the integer readers do not, so a parser
 * checks the size before it calls them. Nothing is kept between calls: several entries may parse
 * the same head again, each asking for a different result. Broad signatures stand after the
 * narrower ones they would otherwise swallow.
 */
#include <zelto_core/media/sniff.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include <zelto_util/ascii.hpp>

namespace zelto_core::media::sniff {

namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const std::byte>;

// No bounds check: `at` must be below b.size(), and the wider readers below need all their two or
// four bytes inside `b`.
std::uint8_t u8(Bytes b, std::size_t at) { return std::to_integer<std::uint8_t>(b[at]); }

// Bytes 01 02 read as 0x0102 here and as 0x0201 in le16.
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(u8(b, at) << 8 | u8(b, at + 1)); }

std::uint16_t le16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(u8(b, at + 1) << 8 | u8(b, at)); }

std::uint32_t be32(Bytes b, std::size_t at) { return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2); }

std::uint32_t le32(Bytes b, std::size_t at) { return std::uint32_t{le16(b, at + 2)} << 16 | le16(b, at); }

// The bytes at [at, at + n) as text; empty when `b` is shorter.
std::string_view text_at(Bytes b, std::size_t at, std::size_t n) {
  // Testing `at` first keeps the subtraction from wrapping, and comparing the remainder avoids a
  // sum that could overflow. Offsets taken from file content can therefore be passed in unchecked.
  if (at > b.size() || b.size() - at < n) {
    return {};
  }
  return {reinterpret_cast<const char*>(b.data()) + at, n};
}

// text_at answers an empty view for a short buffer, which would equal an empty signature; refusing
// empty signatures keeps that from counting as a match. Signatures containing NUL bytes need the
// sv suffix, since a plain literal would be cut at the first NUL.
bool has(Bytes b, std::size_t at, std::string_view sig) { return !sig.empty() && text_at(b, at, sig.size()) == sig; }

bool has_any(Bytes b, std::size_t at, std::initializer_list<std::string_view> sigs) {
  return std::any_of(sigs.begin(), sigs.end(), [&](std::string_view s) { return has(b, at, s); });
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

enum class Iso { None, Heif, Avif, Mp4, M4v, QuickTime, M4a };

// One of these brands anywhere in the list settles on HEIF, even if an AV1 brand is listed too.
constexpr std::array<std::string_view, 10> HEIF_BRANDS{"heic", "heix", "heim", "heis", "hevc",
                                                       "hevx", "hevm", "hevs", "avci", "avcs"};
// Brands of any still-image file; they say HEIF only when no AV1 brand does.
constexpr std::array<std::string_view, 3> IMAGE_BRANDS{"mif1", "msf1", "mif2"};
constexpr std::array<std::string_view, 2> AVIF_BRANDS{"avif", "avis"};
constexpr std::array<std::string_view, 17> MP4_BRANDS{"isom", "iso2", "iso3", "iso4", "iso5", "iso6",
                                                      "iso7", "iso8", "iso9", "mp41", "mp42", "mp71",
                                                      "avc1", "dash", "msnv", "mmp4", "f4v "};
constexpr std::array<std::string_view, 3> M4V_BRANDS{"M4V ", "M4VH", "M4VP"};
// Brands are four bytes long and padded with spaces; the spaces are part of the comparison.
constexpr std::array<std::string_view, 1> QT_BRANDS{"qt  "};
constexpr std::array<std::string_view, 3> M4A_BRANDS{"M4A ", "M4B ", "M4P "};

// QuickTime files older than the ftyp box open straight with one of these atoms.
bool classic_quicktime(Bytes b) {
  // The first four bytes are the atom's size, at least 8 because the size counts its own header.
  // Requiring a zero first byte limits it to 0xFFFFFF and keeps out text that has such a word at
  // offset 4.
  return b.size() >= 8 && u8(b, 0) == 0 && be32(b, 0) >= 8 &&
         has_any(b, 4, {"moov", "mdat", "wide", "pnot", "skip", "free"});
}

// Works from the ftyp box: the major brand at offset 8, a minor version at 12, then compatible
// brands of four bytes each. All catalogue entries for this family compare against this one
// result, so at most one of them can accept a given head.
Iso iso_kind(Bytes b) {
  if (b.size() < 12 || !has(b, 4, "ftyp")) {
    return classic_quicktime(b) ? Iso::QuickTime : Iso::None;
  }
  // A box size of 0 means that the box runs to the end of the file. Any other size is cut to the
  // buffer, so a long brand list is judged by the part that is present.
  const std::uint32_t box = be32(b, 0);
  const std::size_t end = box == 0 ? b.size() : std::min<std::size_t>(box, b.size());
  const std::string_view major = text_at(b, 8, 4);
  auto any_brand = [&](const auto& set) {
    if (one_of(set, major)) {
      return true;
    }
    // Starts at 16 to skip the minor version, which is not a brand. A box of 24 bytes gives two
    // compatible brands, at 16 and 20.
    for (std::size_t at = 16; at + 4 <= end; at += 4) {
      if (one_of(set, text_at(b, at, 4))) {
        return true;
      }
    }
    return false;
  };
  const bool av1 = any_brand(AVIF_BRANDS);
  // A major brand of "mif1" fits both image kinds: with "avif" among the compatible brands the
  // file is AVIF, without it HEIF.
  if (any_brand(HEIF_BRANDS) || (one_of(IMAGE_BRANDS, major) && !av1)) {
    return Iso::Heif;
  }
  if (av1) {
    return Iso::Avif;
  }
  // The major brand says what the file is; compatible brands only speak for an unknown one.
  if (one_of(MP4_BRANDS, major)) {
    return Iso::Mp4;
  }
  if (one_of(M4V_BRANDS, major)) {
    return Iso::M4v;
  }
  if (one_of(QT_BRANDS, major)) {
    return Iso::QuickTime;
  }
  if (one_of(M4A_BRANDS, major)) {
    return Iso::M4a;
  }
  // The major brand is unknown from here on, so the compatible brands decide, and a file that
  // lists several families gets the first in this order.
  if (any_brand(MP4_BRANDS)) {
    return Iso::Mp4;
  }
  if (any_brand(M4V_BRANDS)) {
    return Iso::M4v;
  }
  if (any_brand(QT_BRANDS)) {
    return Iso::QuickTime;
  }
  if (any_brand(M4A_BRANDS)) {
    return Iso::M4a;
  }
  // An ftyp box without a known brand stays unidentified; the check for old QuickTime files is not
  // tried on it.
  return Iso::None;
}

// `length` counts the encoded bytes, marker included, so a caller adds it to its position to step
// past the number.
struct Vint {
  std::uint64_t value{};
  std::size_t length{};
};

// An EBML variable-length number at `at`; IDs keep their length marker, sizes drop it.
std::optional<Vint> vint(Bytes b, std::size_t at, bool keep_marker) {
  // A zero first byte has no marker bit within the eight lengths handled here, so it is refused.
  if (at >= b.size() || u8(b, at) == 0) {
    return std::nullopt;
  }
  const std::uint8_t first = u8(b, at);
  // The leading zero bits tell how many bytes follow the first. 0x42 is 0100 0010, with one
  // leading zero, so the number is two bytes long.
  const std::size_t length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (b.size() - at < length) {
    return std::nullopt;
  }
  // The mask clears the marker bit: for length 2 it is 0x3F. Bytes 42 82 therefore give 0x4282
  // with the marker kept and 0x0282 without it.
  std::uint64_t value = keep_marker ? first : first & (0xFFu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = value << 8 | u8(b, at + i);
  }
  return Vint{value, length};
}

// The DocType of the EBML header, wherever it sits among the header's elements.
std::optional<std::string_view> ebml_doctype(Bytes b) {
  if (!has(b, 0, "\x1A\x45\xDF\xA3"sv)) {
    return std::nullopt;
  }
  const auto header_size = vint(b, 4, false);
  if (!header_size) {
    return std::nullopt;
  }
  std::size_t at = 4 + header_size->length;
  // The declared size is compared with what remains rather than added first, and a header that
  // reaches past the buffer is read as far as the buffer goes.
  const std::size_t end = header_size->value < b.size() - at ? at + header_size->value : b.size();
  while (at < end) {
    const auto id = vint(b, at, true);
    if (!id) {
      return std::nullopt;
    }
    at += id->length;
    const auto size = vint(b, at, false);
    if (!size) {
      return std::nullopt;
    }
    at += size->length;
    if (size->value > end - at) {
      return std::nullopt;
    }
    // The ID is compared with its marker still in place. The bytes 42 82 84 77 65 62 6D are this
    // ID, then size 4 (0x84 without its marker), then "webm".
    if (id->value == 0x4282) {
      std::string_view doctype = text_at(b, at, size->value);
      // EBML strings may be padded with NULs.
      while (!doctype.empty() && doctype.back() == '\0') {
        doctype.remove_suffix(1);
      }
      return doctype;
    }
    at += size->value;
  }
  return std::nullopt;
}

// Bytes 4 to 7 hold the chunk size, which is not compared, so a truncated or still growing file is
// recognised too.
bool riff_form(Bytes b, std::string_view form) { return has(b, 0, "RIFF") && has(b, 8, form); }

// The first packet of an Ogg stream's first page, or nothing when `b` is not Ogg.
std::optional<Bytes> ogg_first_packet(Bytes b) {
  // A page header has 27 fixed bytes, and its version byte at offset 4 must be 0.
  if (b.size() < 27 || !has(b, 0, "OggS") || u8(b, 4) != 0) {
    return std::nullopt;
  }
  // Byte 26 counts the entries of the segment table, one byte each, that stands between header and
  // data. With one segment the packet starts at 28.
  const std::size_t start = 27 + std::size_t{u8(b, 26)};
  // A table that reaches past the buffer gives an empty packet instead of an invalid subspan. The
  // content still counts as Ogg, but no codec can be read from it.
  return b.subspan(std::min(start, b.size()));
}

struct MpegFrame {
  std::uint8_t layout{};  // version, layer and sample-rate bits: equal across one stream
  std::size_t length{};
};

// A validated MPEG-1/2/2.5 layer I/II/III frame header at `at`. Free-format
// frames are refused: their length is unknown, so the next frame cannot confirm them.
std::optional<MpegFrame> mpeg_frame(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) {
    return std::nullopt;
  }
  const std::uint8_t h1 = u8(b, at + 1), h2 = u8(b, at + 2), h3 = u8(b, at + 3);
  // The sync pattern is eleven set bits: the whole first byte and the top three bits of the
  // second.
  if (u8(b, at) != 0xFF || (h1 & 0xE0) != 0xE0) {
    return std::nullopt;
  }
  const int version = (h1 >> 3) & 3;      // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
  const int layer = 4 - ((h1 >> 1) & 3);  // 4 means reserved (the ADTS layer bits)
  const int bitrate_index = h2 >> 4;
  const int rate_index = (h2 >> 2) & 3;
  // Besides the reserved values this refuses bitrate index 0, which is free format, and index 15,
  // which is invalid. With those gone, the table lookups and the division below cannot meet a
  // zero.
  if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3 || (h3 & 3) == 2) {
    return std::nullopt;
  }
  // Kilobits per second, by version and layer, then by bitrate index. The zeros at both ends fill
  // the indexes refused above.
  static constexpr int KBPS[5][16] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // v1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // v1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // v1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // v2 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // v2 layers II, III
  };
  static constexpr int RATES[3] = {44100, 48000, 32000};
  const bool v1 = version == 3;
  const int row = v1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const long bitrate = KBPS[row][bitrate_index] * 1000L;
  // The table holds the MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so 44100
  // becomes 22050 or 11025.
  const long rate = RATES[rate_index] / (v1 ? 1 : version == 2 ? 2 : 4);
  const long padding = (h2 >> 1) & 1;
  long length = 0;
  if (layer == 1) {
    length = (12 * bitrate / rate + padding) * 4;
  } else if (layer == 3 && !v1) {
    // Layer III frames of MPEG-2 and 2.5 carry half as many samples as those of MPEG-1, hence 72
    // in place of 144.
    length = 72 * bitrate / rate + padding;
  } else {
    // For the header FF FB 90 00, MPEG-1 layer III at 128 kbit/s and 44100 Hz, this is 144 *
    // 128000 / 44100, which rounds down to 417 bytes.
    length = 144 * bitrate / rate + padding;
  }
  // Version and layer stay in bits 1 to 4, and the sample-rate bits move to 5 and 6, so they do
  // not overlap. Bitrate and padding are left out because they may change from frame to frame.
  return MpegFrame{static_cast<std::uint8_t>((h1 & 0x1E) | (h2 & 0x0C) << 3), static_cast<std::size_t>(length)};
}

// An MPEG audio stream at `at`: a valid frame header, confirmed by the next one
// whenever that lies inside `b`.
bool mpeg_stream(Bytes b, std::size_t at) {
  const auto first = mpeg_frame(b, at);
  if (!first) {
    return false;
  }
  const std::size_t next = at + first->length;
  if (next + 4 > b.size()) {
    // Too short to confirm; FF FE opens UTF-16 text far more often than a layer I frame.
    return u8(b, at + 1) != 0xFE;
  }
  // Two bytes that merely look like a sync are common in other data. A second header of the same
  // layout exactly one frame length further on makes a chance match unlikely.
  const auto second = mpeg_frame(b, next);
  return second && second->layout == first->layout;
}

// A validated ADTS (AAC) frame header at `at`, giving the frame's length.
std::optional<std::size_t> adts_frame(Bytes b, std::size_t at) {
  if (at > b.size() || b.size() - at < 7) {
    return std::nullopt;
  }
  const std::uint8_t h1 = u8(b, at + 1), h2 = u8(b, at + 2), h3 = u8(b, at + 3);
  // The mask demands the rest of the twelve sync bits and two zero layer bits, while leaving the
  // MPEG version and the CRC flag free. Sample-rate indexes from 13 up name no rate.
  if (u8(b, at) != 0xFF || (h1 & 0xF6) != 0xF0 || ((h2 >> 2) & 0xF) >= 13) {
    return std::nullopt;
  }
  // The length has 13 bits: two from byte 3, eight from byte 4 and three from byte 5. With those
  // two bits of byte 3 zero, byte 4 as 2E and byte 5 as 7F, it is 46 * 8 + 3 = 371.
  const std::size_t length = std::size_t{h3 & 3u} << 11 | std::size_t{u8(b, at + 4)} << 3 | u8(b, at + 5) >> 5;
  const std::size_t header = (h1 & 1) ? 7 : 9;  // protection_absent == 0 adds a CRC
  // The length includes the header, so a smaller value cannot be a real frame.
  if (length < header) {
    return std::nullopt;
  }
  return length;
}

bool adts_stream(Bytes b, std::size_t at) {
  const auto first = adts_frame(b, at);
  if (!first) {
    return false;
  }
  const std::size_t next = at + *first;
  // When the next header does not fit in the buffer, the first one has to suffice; otherwise a
  // second valid header must follow directly.
  return next + 7 > b.size() || adts_frame(b, next).has_value();
}

// Where the content behind a leading ID3v2 tag starts; nothing without such a tag.
std::optional<std::size_t> id3_end(Bytes b) {
  if (b.size() < 10 || !has(b, 0, "ID3")) {
    return std::nullopt;
  }
  const std::uint8_t version = u8(b, 3);
  if (version < 2 || version > 4 || u8(b, 4) == 0xFF) {
    return std::nullopt;
  }
  std::size_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    // Each size byte carries seven bits, so a set top bit means that this is no ID3 tag.
    if (u8(b, i) >= 0x80) {
      return std::nullopt;
    }
    // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the content starts at 267 when there is no
    // footer.
    size = size << 7 | u8(b, i);
  }
  const bool footer = version == 4 && (u8(b, 5) & 0x10);
  // The stored size leaves out the ten-byte header and the optional footer. The result may lie
  // past the end of `b`, so it should be used with helpers that check bounds, such as has and
  // adts_frame.
  return 10 + size + (footer ? 10 : 0);
}

// FLAC and AAC streams are sometimes tagged with ID3 too; they stay FLAC and AAC.
bool flac_at(Bytes b, std::size_t at) { return has(b, at, "fLaC"); }

// The MP3 entry stands before FLAC and AAC in the catalogue, so tagged streams of those two have
// to be turned away here. Any other content behind a tag counts as MP3, including content that the
// tag pushes out of the buffer.
bool mp3(Bytes b) {
  if (const auto end = id3_end(b)) {
    return !flac_at(b, *end) && !adts_frame(b, *end);
  }
  // An untagged AAC stream fails here by itself, because its zero layer bits are the value
  // mpeg_frame rejects as reserved.
  return mpeg_stream(b, 0);
}

bool flac(Bytes b) {
  const auto end = id3_end(b);
  return flac_at(b, 0) || (end && flac_at(b, *end));
}

// Behind a tag a single frame header is enough. That is the same test by which mp3 refuses the
// stream, so what it turns away as AAC is accepted here.
bool aac(Bytes b) {
  const auto end = id3_end(b);
  return adts_stream(b, 0) || (end && adts_frame(b, *end));
}

std::optional<std::uint16_t> elf_type(Bytes b) {
  // The literal is split because E is a hexadecimal digit and would otherwise become part of the
  // \x7F escape. Byte 4 is the class, 1 for 32-bit and 2 for 64-bit.
  if (b.size() < 18 ||
      !has(b, 0,
           "\x7F"
           "ELF") ||
      u8(b, 4) < 1 || u8(b, 4) > 2) {
    return std::nullopt;
  }
  // Byte 5 gives the byte order of the type field at offset 16: an executable, type 2, is stored
  // as 02 00 in a little-endian file and as 00 02 in a big-endian one.
  switch (u8(b, 5)) {
    case 1:
      return le16(b, 16);
    case 2:
      return be16(b, 16);
    default:
      return std::nullopt;
  }
}

// CAFEBABE opens both universal Mach-O files and Java classes; a class file's
// version sits where Mach-O counts its (few) architectures.
bool cafebabe(Bytes b) { return b.size() >= 8 && has(b, 0, "\xCA\xFE\xBA\xBE"); }

// This also holds for every portable executable, so the catalogue asks portable_executable first
// and uses this check for the remaining DOS programs.
bool dos_mz(Bytes b) {
  // Bytes in the last page is below 512; in text it would be two printable bytes.
  return b.size() >= 4 && has(b, 0, "MZ") && le16(b, 2) < 512;
}

bool portable_executable(Bytes b) {
  if (!dos_mz(b) || b.size() < 64) {
    return false;
  }
  // Offset 60 holds the position of the PE header. It can be any 32-bit value; when it points past
  // the buffer, has fails and the content is reported as a plain DOS executable.
  const std::uint32_t pe = le32(b, 60);
  return has(b, pe, "PE\0\0"sv);
}

// A zip whose first entry is a stored "mimetype" holding exactly `mime`
// (EPUB, OpenDocument, OpenRaster).
bool zip_mimetype_is(Bytes b, std::string_view mime) {
  // A local file header has 30 fixed bytes, with the name length at 26 and the name right behind
  // them. Thirty plus the eight letters of "mimetype" make the minimum of 38.
  if (b.size() < 38 || !has(b, 0, "PK\x03\x04") || le16(b, 26) != 8 || !has(b, 30, "mimetype")) {
    return false;
  }
  // The optional extra field, whose length is at 28, lies between the name and the data.
  const std::size_t at = 38 + std::size_t{le16(b, 28)};
  if (!has(b, at, mime)) {
    return false;
  }
  // The prefix match above is not enough: "application/vnd.oasis.opendocument.text" also begins
  // the type that ends in "text-template". The stored size tells them apart.
  if (const std::uint32_t stored = le32(b, 18); stored != 0) {
    return stored == mime.size();
  }
  // Sizes written after the data: the next record follows the text directly.
  return at + mime.size() == b.size() || has(b, at + mime.size(), "PK");
}

// Whether some zip entry inside `b` has a name starting with `prefix` (OOXML parts).
bool zip_has_entry(Bytes b, std::string_view prefix) {
  if (!has(b, 0, "PK\x03\x04")) {
    return false;
  }
  const std::string_view all = text_at(b, 0, b.size());
  // Searches for header signatures instead of stepping by entry sizes, which may be zero when they
  // are written after the data. Entries beyond the buffer are not seen, and such a file can end up
  // as a plain zip.
  for (std::size_t at = all.find("PK\x03\x04"); at != std::string_view::npos; at = all.find("PK\x03\x04", at + 4)) {
    // The whole fixed header must be inside the buffer before its name length at offset 26 is
    // read.
    if (at + 30 > b.size()) {
      break;
    }
    // A name cut off by the end of the buffer comes back empty and does not match.
    const std::string_view name = text_at(b, at + 30, le16(b, at + 26));
    if (name.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

bool sfnt_tables(Bytes b) {
  if (b.size() < 6) {
    return false;
  }
  // A plausible table count keeps out text that happens to start with "true" or "OTTO": two
  // printable characters read as a number far above 64.
  const std::uint16_t tables = be16(b, 4);
  return tables >= 1 && tables <= 64;
}

// The font flavour behind the magic has to be a known one as well, so the four letters alone do
// not match ordinary text.
bool woff(Bytes b, std::string_view magic) {
  return has(b, 0, magic) && has_any(b, 4, {"\x00\x01\x00\x00"sv, "OTTO", "true"});
}

// `b` after a UTF-8 byte-order mark and leading ASCII white space.
std::string_view text_start(Bytes b) {
  std::string_view t = text_at(b, 0, b.size());
  if (t.starts_with("\xEF\xBB\xBF")) {
    t.remove_prefix(3);
  }
  const auto first = t.find_first_not_of(" \t\n\r\f");
  return first == std::string_view::npos ? std::string_view{} : t.substr(first);
}

// A tag name must be followed by white space or ">", so "<B>" matches but "<BASE" does not. Letter
// case is ignored.
bool html(Bytes b) {
  static constexpr std::array<std::string_view, 17> OPENERS{
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  const std::string_view t = text_start(b);
  for (std::string_view opener : OPENERS) {
    // The strict size comparison guarantees a character after the opener, which the next condition
    // reads.
    if (t.size() > opener.size() && zelto_util::ascii::iequals(t.substr(0, opener.size()), opener) &&
        std::string_view(" \t\n\r\f>").find(t[opener.size()]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Reads the interpreter from the first line. For "#!/usr/bin/env -S bash -e" the program is env,
// the option -S is skipped, and "bash" is looked up among the shells.
bool shell_script(Bytes b) {
  static constexpr std::array<std::string_view, 10> SHELLS{"sh",   "bash", "dash", "ash",  "ksh",
                                                           "mksh", "zsh",  "csh",  "tcsh", "fish"};
  std::string_view t = text_at(b, 0, b.size());
  if (!t.starts_with("#!")) {
    return false;
  }
  // The newline position counts from the start of the text, so the two bytes of "#!" are taken off
  // to get the length of the line's remainder.
  t = t.substr(2, t.find('\n') == std::string_view::npos ? t.npos : t.find('\n') - 2);
  // Each call removes the word it returns from `t`. At the end of the line it returns an empty
  // word, which also ends the option loop below. A carriage return ends a word, so CRLF lines
  // work.
  auto next_word = [&t]() {
    const auto start = t.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      return std::string_view{};
    }
    t.remove_prefix(start);
    const auto end = std::min(t.find_first_of(" \t\r"), t.size());
    const std::string_view word = t.substr(0, end);
    t.remove_prefix(end);
    return word;
  };
  // Without a slash, rfind gives npos, and adding 1 wraps it to 0, so the whole word is kept.
  auto base = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  std::string_view program = base(next_word());
  if (program == "env") {
    std::string_view word = next_word();
    while (word.starts_with('-')) {
      word = next_word();
    }
    program = base(word);
  }
  return one_of(SHELLS, program);
}

// `matches` is a plain function pointer, so entries can be lambdas without captures and the table
// can be constexpr.
struct Format {
  std::string_view mime;
  bool (*matches)(Bytes head){};
};

// Precedence is the order of this table: executables, e-books, images, video,
// audio, fonts, documents, archives and containers, text.
constexpr Format CATALOGUE[] = {
    // Executables and object code.
    {"application/wasm", [](Bytes b) { return has(b, 0, "\0asm\x01\0\0\0"sv); }},
    {"application/x-object", [](Bytes b) { return elf_type(b) == 1; }},
    {"application/x-executable", [](Bytes b) { return elf_type(b) == 2; }},
    {"application/x-sharedlib", [](Bytes b) { return elf_type(b) == 3; }},
    {"application/x-coredump", [](Bytes b) { return elf_type(b) == 4; }},
    {"application/x-mach-binary",
     [](Bytes b) {
       // The four magics are the 32-bit and 64-bit forms in either byte order. For the shared
       // magic, a universal file with two architectures reads 2 at offset 4, while a class file of
       // version 52 reads 52.
       return has_any(b, 0, {"\xFE\xED\xFA\xCE", "\xCE\xFA\xED\xFE", "\xFE\xED\xFA\xCF", "\xCF\xFA\xED\xFE"}) ||
              (cafebabe(b) && be32(b, 4) < 45);
     }},
    {"application/java-vm", [](Bytes b) { return cafebabe(b) && be32(b, 4) >= 45; }},
    {"application/vnd.microsoft.portable-executable", [](Bytes b) { return portable_executable(b); }},
    {"application/x-dosexec", [](Bytes b) { return dos_mz(b); }},
    {"application/vnd.android.dex", [](Bytes b) { return has(b, 0, "dex\n") && b.size() >= 8 && u8(b, 7) == 0; }},

    // E-books.
    {"application/epub+zip", [](Bytes b) { return zip_mimetype_is(b, "application/epub+zip"); }},
    {"application/x-mobipocket-ebook", [](Bytes b) { return has(b, 60, "BOOKMOBI"); }},
    {"application/x-ms-reader", [](Bytes b) { return has(b, 0, "ITOLITLS"); }},

    // Images.
    {"image/jpeg", [](Bytes b) { return has(b, 0, "\xFF\xD8\xFF"); }},
    {"image/jp2", [](Bytes b) { return has(b, 0, "\0\0\0\x0CjP  \r\n\x87\n"sv); }},
    {"image/png", [](Bytes b) { return has(b, 0, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif",
     [](Bytes b) {
       return has_any(b, 0, {"GIF87a", "GIF89a"});
     }},
    {"image/webp", [](Bytes b) { return riff_form(b, "WEBP"); }},
    {"image/x-canon-cr2", [](Bytes b) { return has(b, 0, "II*\0"sv) && has(b, 8, "CR\x02\0"sv); }},
    {"image/tiff",
     [](Bytes b) {
       // Both byte orders of classic TIFF and of BigTIFF, which has "+" in place of "*". Canon CR2
       // files start with the first of these, so their entry has to come earlier.
       return has_any(b, 0, {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv});
     }},
    {"image/bmp",
     [](Bytes b) {
       if (b.size() < 18 || !has(b, 0, "BM")) {
         return false;
       }
       // "BM" alone could open ordinary text, so the size of the header that follows must be one
       // of the known ones too.
       const std::uint32_t dib = le32(b, 14);
       return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
     }},
    {"image/vnd.ms-photo", [](Bytes b) { return has(b, 0, "II\xBC\x01"); }},
    {"image/vnd.adobe.photoshop",
     [](Bytes b) {
       return has_any(b, 0, {"8BPS\0\x01"sv, "8BPS\0\x02"sv});
     }},
    {"image/vnd.microsoft.icon",
     [](Bytes b) {
       // Count, then the first entry's reserved byte and colour planes.
       return b.size() >= 22 && has(b, 0, "\0\0\x01\0"sv) && le16(b, 4) >= 1 && u8(b, 9) == 0 && le16(b, 10) <= 1;
     }},
    {"image/heif", [](Bytes b) { return iso_kind(b) == Iso::Heif; }},
    {"image/avif", [](Bytes b) { return iso_kind(b) == Iso::Avif; }},
    {"image/jxl", [](Bytes b) { return has(b, 0, "\xFF\x0A") || has(b, 0, "\0\0\0\x0CJXL \r\n\x87\n"sv); }},
    {"image/openraster", [](Bytes b) { return zip_mimetype_is(b, "image/openraster"); }},
    {"image/vnd.djvu",
     [](Bytes b) {
       return has(b, 0, "AT&TFORM") && has_any(b, 12, {"DJVU", "DJVM", "DJVI"});
     }},

    // Video.
    {"video/mp4", [](Bytes b) { return iso_kind(b) == Iso::Mp4; }},
    {"video/x-m4v", [](Bytes b) { return iso_kind(b) == Iso::M4v; }},
    {"video/x-matroska", [](Bytes b) { return ebml_doctype(b) == "matroska"; }},
    {"video/webm", [](Bytes b) { return ebml_doctype(b) == "webm"; }},
    {"video/quicktime", [](Bytes b) { return iso_kind(b) == Iso::QuickTime; }},
    {"video/x-msvideo", [](Bytes b) { return riff_form(b, "AVI "); }},
    {"video/x-ms-wmv",
     [](Bytes b) { return has(b, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv); }},
    {"video/mpeg",
     [](Bytes b) {
       // A pack header opens a program stream, and a sequence header opens a bare video stream.
       return has_any(b, 0, {"\0\0\x01\xBA"sv, "\0\0\x01\xB3"sv});
     }},
    {"video/x-flv", [](Bytes b) { return has(b, 0, "FLV\x01"); }},

    // Audio.
    {"audio/midi", [](Bytes b) { return has(b, 0, "MThd\0\0\0\x06"sv) || riff_form(b, "RMID"); }},
    {"audio/mpeg", [](Bytes b) { return mp3(b); }},
    {"audio/m4a", [](Bytes b) { return iso_kind(b) == Iso::M4a; }},
    {"audio/opus",
     [](Bytes b) {
       // Opus must be asked for before the general Ogg entry, which accepts a first page with any
       // codec.
       const auto packet = ogg_first_packet(b);
       return packet && has(*packet, 0, "OpusHead");
     }},
    {"audio/ogg", [](Bytes b) { return ogg_first_packet(b).has_value(); }},
    {"audio/x-flac", [](Bytes b) { return flac(b); }},
    {"audio/x-wav", [](Bytes b) { return riff_form(b, "WAVE") || (has(b, 0, "RF64") && has(b, 8, "WAVE")); }},
    {"audio/amr",
     [](Bytes b) {
       return has_any(b, 0, {"#!AMR\n", "#!AMR-WB\n"});
     }},
    {"audio/aac", [](Bytes b) { return aac(b); }},
    {"audio/x-aiff",
     [](Bytes b) {
       return has(b, 0, "FORM") && has_any(b, 8, {"AIFF", "AIFC"});
     }},
    {"audio/x-dsf", [](Bytes b) { return has(b, 0, "DSD \x1C\0\0\0\0\0\0\0"sv); }},
    {"audio/x-ape",
     [](Bytes b) {
       // The version follows; as text it would be two printable bytes.
       return b.size() >= 6 && has(b, 0, "MAC ") && le16(b, 4) >= 3000 && le16(b, 4) < 5000;
     }},

    // Fonts.
    {"font/woff", [](Bytes b) { return woff(b, "wOFF"); }},
    {"font/woff2", [](Bytes b) { return woff(b, "wOF2"); }},
    {"font/ttf", [](Bytes b) { return (has(b, 0, "\0\x01\0\0"sv) || has(b, 0, "true")) && sfnt_tables(b); }},
    {"font/otf", [](Bytes b) { return has(b, 0, "OTTO") && sfnt_tables(b); }},
    {"font/collection",
     [](Bytes b) {
       return has(b, 0, "ttcf") && has_any(b, 4, {"\0\x01\0\0"sv, "\0\x02\0\0"sv});
     }},

    // Office and other documents.
    {"application/pdf", [](Bytes b) { return has(b, 0, "%PDF-"); }},
    {"application/postscript", [](Bytes b) { return has(b, 0, "%!PS"); }},
    {"text/rtf", [](Bytes b) { return has(b, 0, "{\\rtf"); }},
    {"application/x-ole-storage", [](Bytes b) { return has(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return zip_has_entry(b, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return zip_has_entry(b, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return zip_has_entry(b, "ppt/"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return zip_mimetype_is(b, "application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return zip_mimetype_is(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return zip_mimetype_is(b, "application/vnd.oasis.opendocument.presentation"); }},
    {"application/vnd.oasis.opendocument.graphics",
     [](Bytes b) { return zip_mimetype_is(b, "application/vnd.oasis.opendocument.graphics"); }},

    // Archives and other containers.
    {"application/vnd.debian.binary-package", [](Bytes b) { return has(b, 0, "!<arch>\ndebian-binary"); }},
    {"application/x-archive", [](Bytes b) { return has(b, 0, "!<arch>\n"); }},
    {"application/zip",
     [](Bytes b) {
       // Besides an ordinary first entry, this accepts an empty archive, which is just an end
       // record, and the marker of a split one. EPUB, OpenDocument and Office files also match, so
       // it stands after them.
       return has_any(b, 0, {"PK\x03\x04", "PK\x05\x06", "PK\x07\x08"});
     }},
    {"application/gzip", [](Bytes b) { return has(b, 0, "\x1F\x8B\x08"); }},
    {"application/x-bzip2",
     [](Bytes b) {
       // The digit is the block size. Behind it comes the mark of a first block or, for empty
       // input, the end-of-stream mark; four bytes plus six make ten.
       return b.size() >= 10 && has(b, 0, "BZh") && u8(b, 3) >= '1' && u8(b, 3) <= '9' &&
              has_any(b, 4, {"\x31\x41\x59\x26\x53\x59", "\x17\x72\x45\x38\x50\x90"});
     }},
    {"application/x-xz",
     [](Bytes b) {
       // The literal is split so that the digit 7 does not join the \xFD escape, and sv keeps the
       // closing NUL in the comparison.
       return has(b, 0,
                  "\xFD"
                  "7zXZ\0"sv);
     }},
    {"application/zstd", [](Bytes b) { return has(b, 0, "\x28\xB5\x2F\xFD"); }},
    {"application/x-7z-compressed", [](Bytes b) { return has(b, 0, "7z\xBC\xAF\x27\x1C"); }},
    {"application/vnd.rar",
     [](Bytes b) {
       // The older and the newer archive format differ from the seventh byte on.
       return has_any(b, 0, {"Rar!\x1A\x07\0"sv, "Rar!\x1A\x07\x01\0"sv});
     }},
    {"application/x-tar", [](Bytes b) { return has(b, 257, "ustar"); }},
    {"application/x-rpm", [](Bytes b) { return has(b, 0, "\xED\xAB\xEE\xDB"); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return has(b, 0, "MSCF\0\0\0\0"sv); }},
    {"application/x-lz4", [](Bytes b) { return has(b, 0, "\x04\x22\x4D\x18"); }},
    {"application/x-compress", [](Bytes b) { return has(b, 0, "\x1F\x9D"); }},
    {"application/vnd.sqlite3", [](Bytes b) { return has(b, 0, "SQLite format 3\0"sv); }},

    // Text.
    {"text/html", [](Bytes b) { return html(b); }},
    {"text/xml", [](Bytes b) { return text_start(b).starts_with("<?xml"); }},
    {"text/x-shellscript", [](Bytes b) { return shell_script(b); }},
};

}  // namespace

// The result points to a string literal in the table, not into `head`, so it stays valid after the
// buffer is gone. An empty `head` matches nothing.
std::optional<std::string_view> sniff(std::span<const std::byte> head) {
  for (const Format& format : CATALOGUE) {
    if (format.matches(head)) {
      return format.mime;
    }
  }
  return std::nullopt;
}

}  // namespace zelto_core::media::sniff
