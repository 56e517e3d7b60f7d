/*
 * Feeds hand-built file heads to the sniffer and checks the media type text it returns, or that it
 * returns nothing. Small builders assemble the containers byte by byte: boxes, EBML elements, Ogg
 * pages, RIFF forms, MPEG frames and zip entries. The tests list them in tables of cases, and one
 * shared checker sniffs each full head for its answer and then its shorter prefixes for reads past
 * the end. Many heads hold NUL bytes, so their literals carry the s suffix; a plain literal
 * converted to a string would stop at the first NUL.
 */
#include <gtest/gtest.h>

#include <zelto_core/media/sniff.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sniff = zelto_core::media::sniff;
using namespace std::string_literals;

namespace {

// Views the characters as bytes without copying them, then copies the answer into an owned string
// so that it compares directly with Case::want. An absent answer stays nullopt.
std::optional<std::string> sniff_text(std::string_view bytes) {
  auto got = sniff::sniff(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return got ? std::optional<std::string>(*got) : std::nullopt;
}

// Most significant byte first, as ISO media boxes and AIFF chunks store their sizes: be32(256)
// gives 00 00 01 00. Each cast keeps the low eight bits of the shifted value.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Least significant byte first, as in RIFF, BMP, icon and zip fields: le32(70) gives 46 00 00 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The box holds its size, its type, the major brand, a four-byte minor version and the compatible
// brands. The size counts its own eight-byte header, so ftyp("isom", {"isom"}) has a 12-byte body
// and announces 20. Brands must be four characters long to keep the list aligned, hence the
// trailing spaces in "qt  " and "M4V ".
std::string ftyp(std::string_view major, std::initializer_list<std::string_view> compatible) {
  std::string body = std::string(major) + "\0\0\x02\0"s;
  for (std::string_view brand : compatible) {
    body += brand;
  }
  return be32(static_cast<std::uint32_t>(8 + body.size())) + "ftyp" + body;
}

// One EBML element with a one-byte size.
std::string element(std::string_view id, std::string_view data) {
  // The top bit marks a one-byte size and the other seven hold the length, so "webm" is preceded
  // by 0x84. Data must stay below 127 bytes: 127 would give 0xFF, which EBML reserves for an
  // unknown size.
  return std::string(id) + static_cast<char>(0x80 | data.size()) + std::string(data);
}

// The header uses the same one-byte size form, so the body as a whole is also limited to 126
// bytes.
std::string ebml(std::string_view body) {
  return "\x1A\x45\xDF\xA3"s + static_cast<char>(0x80 | body.size()) + std::string(body) +
         "\x18\x53\x80\x67\x01"s;  // the Segment that follows the header
}

// DocType sits between two other elements, so a reader has to step over the first one to reach it.
// For "webm" the body is 4 + 7 + 4 = 15 bytes and the header's size byte is 0x8F.
std::string ebml_with_doctype(std::string_view doctype) {
  return ebml(element("\x42\x86", "\x01") + element("\x42\x82", doctype) + element("\x42\x87", "\x04"));
}

// The first page of an Ogg stream holding one packet.
std::string ogg(std::string_view packet) {
  // After version 0 and the first-page flag come an eight-byte position, then serial, sequence and
  // checksum of four bytes each; the checksum is left zero. One segment follows, so the packet
  // starts at offset 28. It must be shorter than 255 bytes, because in Ogg a segment length of 255
  // means the packet continues in the next segment.
  return "OggS\0\x02"s + std::string(8, '\0') + "\x01\0\0\0"s + std::string(4, '\0') + std::string(4, '\0') + "\x01"s +
         static_cast<char>(packet.size()) + std::string(packet);
}

// The RIFF size covers the form type and what follows it, but not the first eight bytes:
// riff("WAVE", "fmt ") stores 8.
std::string riff(std::string_view form, std::string_view rest) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + rest.size())) + std::string(form) + std::string(rest);
}

// `count` MPEG audio (or ADTS) frames of `length` bytes opening with `header`.
std::string frames(std::string_view header, std::size_t length, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Zeros fill each frame to its length, which puts the next header where the first one says it
    // should be. The length must not be less than the header's size, or the unsigned subtraction
    // wraps.
    out += std::string(header) + std::string(length - header.size(), '\0');
  }
  return out;
}

const std::string MPEG1_L3 = "\xFF\xFB\x90\x00"s;          // 128 kbit/s, 44.1 kHz: 417-byte frames
const std::string MPEG2_L3 = "\xFF\xF3\x80\x00"s;          // 64 kbit/s, 22.05 kHz: 208
const std::string MPEG25_L3 = "\xFF\xE3\x80\x00"s;         // 64 kbit/s, 11.025 kHz: 417
const std::string MPEG1_L2 = "\xFF\xFD\xC4\x00"s;          // 256 kbit/s, 48 kHz: 768
const std::string MPEG1_L1 = "\xFF\xFF\x48\x00"s;          // 128 kbit/s, 32 kHz: 192
// The 13-bit frame length spans three bytes: the low two bits of 0x80, all of 0x04 and the top
// three bits of 0x1F, giving 4 * 8 = 32 with the seven-byte header included.
const std::string ADTS = "\xFF\xF1\x50\x80\x04\x1F\xFC"s;  // AAC LC, 44.1 kHz, 32-byte frames

// A ten-byte header announces ten bytes of tag, which follow as zeros, so whatever comes after the
// tag starts at offset 20.
const std::string ID3 = "ID3\x04\0\0\0\0\0\x0A"s + std::string(10, '\0');

// A local file header for a stored entry, so both size fields hold the same value; the checksum is
// left zero. The name's length goes into one byte, and the three zeros after it are the high byte
// and an empty extra field. The name starts at offset 30, so the data of a "mimetype" entry starts
// at 38.
std::string zip_entry(std::string_view name, std::string_view data) {
  return "PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0"s + le32(static_cast<std::uint32_t>(data.size())) +
         le32(static_cast<std::uint32_t>(data.size())) + std::string{static_cast<char>(name.size()), 0, 0, 0} +
         std::string(name) + std::string(data);
}

// One table row: a label for failure messages, the bytes to sniff and the expected type, with
// nullopt where nothing should be recognized.
struct Case {
  std::string name;
  std::string head;
  std::optional<std::string> want;
};

void check_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Non-fatal, so one wrong row does not hide the rows after it.
    EXPECT_EQ(sniff_text(c.head), c.want);
    // A head may stop anywhere; no cut may read past its end (the sanitizer build watches).
    for (std::size_t n = 0; n < c.head.size(); ++n) {
      (void)sniff_text(std::string_view(c.head).substr(0, n));
    }
  }
}

}  // namespace

// HEIC is reported as image/heif, and an avif compatible brand wins over a mif1 major brand. In
// the icon row the image offset 22 is the six-byte header plus one 16-byte directory entry.
TEST(Sniff, NamesEveryImageFormatFromASmallHead) {
  check_all({
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg"},
      {"jpeg 2000", "\0\0\0\x0CjP  \r\n\x87\n\0\0\0\x14"s, "image/jp2"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"webp", riff("WEBP", "VP8 "), "image/webp"},
      {"canon cr2", "II*\0\x10\0\0\0CR\x02\0"s, "image/x-canon-cr2"},
      {"tiff little-endian", "II*\0\x08\0\0\0"s, "image/tiff"},
      {"tiff big-endian", "MM\0*\0\0\0\x08"s, "image/tiff"},
      {"bmp", "BM" + le32(70) + "\0\0\0\0"s + le32(54) + le32(40) + le32(1), "image/bmp"},
      {"jpeg xr", "II\xBC\x01\x08\0\0\0"s, "image/vnd.ms-photo"},
      {"photoshop", "8BPS\0\x01\0\0"s, "image/vnd.adobe.photoshop"},
      {"icon", "\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0"s + le32(104) + le32(22), "image/vnd.microsoft.icon"},
      {"heic", ftyp("heic", {"mif1", "heic"}), "image/heif"},
      {"heif (mif1 only)", ftyp("mif1", {"mif1"}), "image/heif"},
      {"avif", ftyp("avif", {"avif", "mif1", "miaf"}), "image/avif"},
      {"avif under a mif1 major brand", ftyp("mif1", {"mif1", "avif", "miaf"}), "image/avif"},
      {"jpeg xl codestream", "\xFF\x0A\xFA\x1F"s, "image/jxl"},
      {"jpeg xl container", "\0\0\0\x0CJXL \r\n\x87\n"s, "image/jxl"},
      {"openraster", zip_entry("mimetype", "image/openraster") + zip_entry("stack.xml", "<"), "image/openraster"},
      {"djvu", "AT&TFORM\0\0\x10\0DJVUINFO"s, "image/vnd.djvu"},
  });
}

// The QuickTime row without ftyp opens with an eight-byte wide box, which puts the mdat box at
// offset 8.
TEST(Sniff, NamesEveryVideoFormatFromASmallHead) {
  check_all({
      {"mp4", ftyp("isom", {"isom", "iso2", "avc1", "mp41"}), "video/mp4"},
      {"m4v", ftyp("M4V ", {"M4V ", "M4A ", "mp42", "isom"}), "video/x-m4v"},
      {"matroska", ebml_with_doctype("matroska"), "video/x-matroska"},
      {"webm", ebml_with_doctype("webm"), "video/webm"},
      {"quicktime", ftyp("qt  ", {"qt  "}), "video/quicktime"},
      {"quicktime without ftyp", be32(8) + "wide" + be32(1000) + "mdat", "video/quicktime"},
      {"avi", riff("AVI ", "LIST"), "video/x-msvideo"},
      {"windows media", "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s, "video/x-ms-wmv"},
      {"mpeg program stream", "\0\0\x01\xBA\x44\0\x04"s, "video/mpeg"},
      {"mpeg video sequence", "\0\0\x01\xB3\x14\0"s, "video/mpeg"},
      {"flash video", "FLV\x01\x05\0\0\0\x09"s, "video/x-flv"},
  });
}

// A head that ends before the next frame is accepted on its first header alone: the cut row has
// 104 bytes of a 417-byte frame. An ID3 tag with nothing after it also counts as MP3.
TEST(Sniff, NamesEveryAudioFormatFromASmallHead) {
  check_all({
      {"midi", "MThd\0\0\0\x06\0\x01\0\x02"s, "audio/midi"},
      {"mp3 with id3", ID3 + frames(MPEG1_L3, 417, 2), "audio/mpeg"},
      {"mp3 id3 only", ID3, "audio/mpeg"},
      {"mp3 mpeg-1 layer iii", frames(MPEG1_L3, 417, 2), "audio/mpeg"},
      {"mp3 mpeg-2 layer iii", frames(MPEG2_L3, 208, 2), "audio/mpeg"},
      {"mp3 mpeg-2.5 layer iii", frames(MPEG25_L3, 417, 2), "audio/mpeg"},
      {"mpeg-1 layer ii", frames(MPEG1_L2, 768, 2), "audio/mpeg"},
      {"mpeg-1 layer i", frames(MPEG1_L1, 192, 2), "audio/mpeg"},
      {"mpeg frame cut short", MPEG1_L3 + std::string(100, '\0'), "audio/mpeg"},
      {"m4a", ftyp("M4A ", {"M4A ", "mp42", "isom"}), "audio/m4a"},
      {"ogg opus", ogg("OpusHead\x01\x02\x38\x01"), "audio/opus"},
      {"ogg vorbis", ogg("\x01vorbis\0\0\0\0"), "audio/ogg"},
      {"flac", "fLaC\0\0\0\x22"s, "audio/x-flac"},
      {"wav", riff("WAVE", "fmt "), "audio/x-wav"},
      {"amr", "#!AMR\n\x3C"s, "audio/amr"},
      {"amr wideband", "#!AMR-WB\n"s, "audio/amr"},
      {"aac adts", frames(ADTS, 32, 3), "audio/aac"},
      {"aiff", "FORM" + be32(100) + "AIFFCOMM", "audio/x-aiff"},
      {"aifc", "FORM" + be32(100) + "AIFCFVER", "audio/x-aiff"},
      {"dsf", "DSD \x1C\0\0\0\0\0\0\0"s, "audio/x-dsf"},
      {"monkey's audio", "MAC \x96\x0F"s, "audio/x-ape"},
  });
}

// A box size of 256 is 00 00 01 00, the same four bytes that open an icon, so the ftyp that
// follows has to settle that row. In the row with the DocType outside the header, the size 0x84
// covers just the four-byte first element, so the DocType behind it must not count.
TEST(Sniff, TellsSharedContainersApartByTheirInnerMarkers) {
  check_all({
      // ISO base media: the major brand decides; compatible brands only for an unknown one.
      {"isom-brand m4a", ftyp("isom", {"isom", "iso2", "mp41"}), "video/mp4"},
      {"M4A major with isom compatible", ftyp("M4A ", {"isom"}), "audio/m4a"},
      {"unknown major, isom compatible", ftyp("3gp5", {"3gp5", "isom"}), "video/mp4"},
      {"unknown major, M4A compatible", ftyp("zzzz", {"M4A "}), "audio/m4a"},
      {"unknown brands only", ftyp("crx ", {"crx "}), std::nullopt},
      {"heic brand beats mp4 major", ftyp("mp42", {"mp42", "heic"}), "image/heif"},
      {"heic is not avif", ftyp("heic", {"heic"}), "image/heif"},
      // Matroska and WebM: the DocType decides, wherever it sits in the header.
      {"webm doctype first", ebml(element("\x42\x82", "webm")), "video/webm"},
      {"webm doctype after a void element",
       ebml(element("\xEC", std::string(20, '\0')) + element("\x42\x86", "\x01") + element("\x42\x82", "webm")),
       "video/webm"},
      {"matroska doctype NUL-padded", ebml(element("\x42\x82", "matroska\0\0"s)), "video/x-matroska"},
      {"ebml without doctype", ebml(element("\x42\x86", "\x01")), std::nullopt},
      {"ebml with another doctype", ebml_with_doctype("foo"), std::nullopt},
      {"doctype outside the header", "\x1A\x45\xDF\xA3\x84"s + element("\x42\x86", "\x01") + "\x42\x82\x84webm"s,
       std::nullopt},
      // Ogg: the first packet's codec header.
      {"ogg flac",
       ogg("\x7F"
           "FLAC\x01\0"s),
       "audio/ogg"},
      {"ogg page of another version", "OggS\x01"s + ogg("OpusHead").substr(5), std::nullopt},
      // RIFF: the form type.
      {"riff of unknown form", riff("CDXA", "fmt "), std::nullopt},
      {"riff midi", riff("RMID", "data"), "audio/midi"},
      // Tagged FLAC and AAC stay what they are.
      {"id3 then flac", ID3 + "fLaC\0\0\0\x22"s, "audio/x-flac"},
      {"id3 then adts", ID3 + frames(ADTS, 32, 2), "audio/aac"},
      // Signatures that share their first bytes.
      {"cr2 before tiff", "II*\0\x10\0\0\0CR\x02\0"s, "image/x-canon-cr2"},
      {"mp4 box of 256 bytes is not an icon", ftyp("isom", {"isom"}).replace(0, 4, be32(256)) + std::string(240, '\0'),
       "video/mp4"},
  });
}

// When the head reaches the next frame's place, a matching header must stand there. The first row
// has 604 bytes with zeros at offset 417, so it fails; the second has a header there, but for 48
// kHz instead of 44.1. With the padding bit set the frame is 418 bytes, hence 4 + 414 before the
// next header. The reserved-field rows repeat their header at a plausible distance, so the header
// itself has to be refused.
TEST(Sniff, MpegAudioNeedsAValidHeaderConfirmedByTheNextFrame) {
  check_all({
      {"second frame missing where it should be", MPEG1_L3 + std::string(600, '\0'), std::nullopt},
      {"second frame of another sample rate", MPEG1_L3 + std::string(413, '\0') + "\xFF\xFB\x94\0"s, std::nullopt},
      {"padding bit lengthens the frame", "\xFF\xFB\x92\0"s + std::string(414, '\0') + MPEG1_L3, "audio/mpeg"},
      {"reserved version", frames("\xFF\xEB\x90\x00"s, 417, 2), std::nullopt},
      {"free-format bitrate", frames("\xFF\xFB\x00\x00"s, 417, 2), std::nullopt},
      {"bad bitrate", frames("\xFF\xFB\xF0\x00"s, 417, 2), std::nullopt},
      {"reserved sample rate", frames("\xFF\xFB\x9C\x00"s, 417, 2), std::nullopt},
      {"reserved emphasis", frames("\xFF\xFB\x90\x02"s, 417, 2), std::nullopt},
      {"sync not at the start", "\0"s + frames(MPEG1_L3, 417, 2), std::nullopt},
      {"adts is not mp3 (layer bits 00)", frames(ADTS, 32, 2), "audio/aac"},
      {"adts bad sample rate", frames("\xFF\xF1\x74\x80\x04\x1F\xFC"s, 32, 2), std::nullopt},
      {"adts frame shorter than its header", "\xFF\xF1\x50\x80\0\x1F\xFC"s, std::nullopt},
      {"adts next frame broken", ADTS + std::string(25, '\0') + "\xFF\x00\0\0\0\0\0"s, std::nullopt},
      {"id3-like text", "ID3 tags are metadata\n", std::nullopt},
  });
}

TEST(Sniff, TextSniffsAsNothingUnlessItIsAKnownTextFormat) {
  std::string long_utf16 = "\xFF\xFE"s;
  for (char c : std::string(400, 'a')) {
    long_utf16 += std::string{c, '\0'};
  }
  check_all({
      {"empty", "", std::nullopt},
      {"plain text", "hello, world\nsecond line\n", std::nullopt},
      {"utf-8 text", "Grüße, 世界 — ok\n", std::nullopt},
      {"utf-8 bom text", "\xEF\xBB\xBFplain", std::nullopt},
      {"utf-16le bom text", "\xFF\xFEH\0i\0!\0"s, std::nullopt},
      {"long utf-16le bom text", long_utf16, std::nullopt},
      {"utf-16be bom text", "\xFE\xFF\0H\0i"s, std::nullopt},
      {"json", "{\"a\": [1, 2]}", std::nullopt},
      {"python script", "#!/usr/bin/env python3\nprint(1)\n", std::nullopt},
      {"text starting like a dos program", "MZ is two letters", std::nullopt},
      {"text starting like a bitmap", "BMW 3 series owners club", std::nullopt},
      {"text starting like a font", "OTTO von Bismarck", std::nullopt},
      {"text starting like monkey's audio", "MAC address table", std::nullopt},
      {"html", "  <!DOCTYPE html>\n<html>", "text/html"},
      {"html lower-case tag", "\xEF\xBB\xBF<html lang=en>", "text/html"},
      {"html comment", "<!-- x -->", "text/html"},
      {"not html: tag prefix only", "<abbr>x</abbr>", std::nullopt},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"sh script", "#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {"bash through env", "#!/usr/bin/env bash\n", "text/x-shellscript"},
      {"env with a flag", "#! /usr/bin/env -S zsh -f\n", "text/x-shellscript"},
  });
}

// Universal Mach-O and Java class files share CA FE BA BE; the next big-endian number tells them
// apart, 2 architectures against class version 55. Some literals are split after a hex escape
// because the next character is itself a hex digit and would be read as part of the escape.
TEST(Sniff, OtherFamiliesComeUnderTheirUsualTexts) {
  // The DOS header keeps the offset of the PE signature at byte 60, here 4 + 56; it holds 64,
  // right after the field itself.
  std::string pe = "MZ\x90\0"s + std::string(56, '\0') + le32(64) + "PE\0\0"s;
  // The tar magic sits at offset 257, so the filler before it must be exactly that long.
  std::string tar = std::string(257, 'x') + "ustar\0"s;
  check_all({
      {"elf executable",
       "\x7F"
       "ELF\x02\x01\x01\0"s +
           std::string(8, '\0') + "\x02\0"s,
       "application/x-executable"},
      {"elf shared object",
       "\x7F"
       "ELF\x02\x01\x01\0"s +
           std::string(8, '\0') + "\x03\0"s,
       "application/x-sharedlib"},
      {"portable executable", pe, "application/vnd.microsoft.portable-executable"},
      {"dos program", "MZ\x90\0\x03\0"s, "application/x-dosexec"},
      {"mach-o", "\xCF\xFA\xED\xFE\x07\0\0\x01"s, "application/x-mach-binary"},
      {"universal mach-o", "\xCA\xFE\xBA\xBE\0\0\0\x02"s, "application/x-mach-binary"},
      {"java class", "\xCA\xFE\xBA\xBE\0\0\0\x37"s, "application/java-vm"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"epub", zip_entry("mimetype", "application/epub+zip"), "application/epub+zip"},
      {"odt", zip_entry("mimetype", "application/vnd.oasis.opendocument.text"),
       "application/vnd.oasis.opendocument.text"},
      {"docx", zip_entry("[Content_Types].xml", "<") + zip_entry("word/document.xml", "<"),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"zip", zip_entry("a.txt", "hi"), "application/zip"},
      {"zip with an unknown mimetype entry", zip_entry("mimetype", "application/x-foo"), "application/zip"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"truetype", "\0\x01\0\0\0\x0C\0\x80"s, "font/ttf"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/gzip"},
      {"xz",
       "\xFD"
       "7zXZ\0\0"s,
       "application/x-xz"},
      {"7z", "7z\xBC\xAF\x27\x1C\0\x04"s, "application/x-7z-compressed"},
      {"tar", tar, "application/x-tar"},
      {"debian package", "!<arch>\ndebian-binary   ", "application/vnd.debian.binary-package"},
      {"sqlite", "SQLite format 3\0\x10\0"s, "application/vnd.sqlite3"},
  });
}
