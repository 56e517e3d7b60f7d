/*
 * Recognises, names, encodes and decodes the three picture formats. encode() and decode() pick the
 * codec: PNG goes to png.hpp, while JPEG and WebP are handled here. The libjpeg work runs inside
 * jpeg_guarded, which turns a library fault into a false result, and a reader or writer object
 * outside it frees the library's state on return. Both decoders here check the size from the
 * header before they allocate any pixels.
 */
#include "formats.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include "png.hpp"

namespace devgateway {
namespace {

tl::unexpected<std::string> too_large(std::uint64_t width, std::uint64_t height) {
  return tl::make_unexpected(fmt::format("{}x{} is too large", width, height));
}

// The 64-bit parameters matter: the product of two 32-bit sizes could wrap round in 32 bits and
// pass the test.
bool within_limit(std::uint64_t width, std::uint64_t height) { return width * height <= MAX_PIXELS; }

// libjpeg reports a fault by calling error_exit, which must not return: it
// jumps back to the frame that set `back`, which then frees what it holds.
struct JpegFault {
  // Must stay the first member: jpeg_fault gets only a pointer to the manager and casts it back to
  // the whole JpegFault.
  jpeg_error_mgr manager{};
  std::jmp_buf back{};
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fault(j_common_ptr info) {
  auto* fault = reinterpret_cast<JpegFault*>(info->err);
  (*info->err->format_message)(info, fault->message);
  std::longjmp(fault->back, 1);
}

jpeg_error_mgr* jpeg_errors(JpegFault& fault) {
  // This fills in the library's default handlers, so the two replacements below have to come after
  // it.
  jpeg_error_mgr* manager = jpeg_std_error(&fault.manager);
  manager->error_exit = jpeg_fault;
  manager->output_message = [](j_common_ptr) {};  // warnings stay out of the log
  return manager;
}

// Runs `step` with libjpeg's faults jumping back here: false when one did.
// The frames the jump crosses hold nothing with a destructor.
template <class Step>
bool jpeg_guarded(JpegFault& fault, Step&& step) {
  // setjmp gives 0 when first called and 1 when jpeg_fault jumps back. The saved frame is valid
  // only until this function returns.
  if (setjmp(fault.back) != 0) {
    return false;
  }
  step();
  return true;
}

// Owns the compressor and its output. Copying is deleted because info.err points into this
// object's own fault member. The buffer starts null, so libjpeg allocates it with malloc, hence
// std::free.
struct JpegWriter {
  jpeg_compress_struct info{};
  JpegFault fault{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegWriter() {
    info.err = jpeg_errors(fault);
    jpeg_create_compress(&info);
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
};

std::string encode_jpeg(const Image& image) {
  JpegWriter w;
  const bool done = jpeg_guarded(w.fault, [&] {
    jpeg_mem_dest(&w.info, &w.buffer, &w.size);
    w.info.image_width = image.width;
    w.info.image_height = image.height;
    w.info.input_components = 4;
    w.info.in_color_space = JCS_EXT_RGBA;  // the alpha byte is skipped
    // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
    // that is set afterwards.
    jpeg_set_defaults(&w.info);
    jpeg_set_quality(&w.info, 90, TRUE);
    jpeg_start_compress(&w.info, TRUE);
    while (w.info.next_scanline < w.info.image_height) {
      // libjpeg's row type is not const, though compressing only reads the row. The library
      // advances next_scanline itself, which ends the loop.
      auto* row = const_cast<std::uint8_t*>(image.at(0, w.info.next_scanline));
      jpeg_write_scanlines(&w.info, &row, 1);
    }
    jpeg_finish_compress(&w.info);
  });
  // Only a picture of no pixels gets here, which the gateway never draws.
  return done ? std::string(reinterpret_cast<const char*>(w.buffer), w.size) : std::string();
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegFault fault{};
  JpegReader() {
    info.err = jpeg_errors(fault);
    jpeg_create_decompress(&info);
  }
  ~JpegReader() { jpeg_destroy_decompress(&info); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
};

tl::expected<Image, std::string> decode_jpeg(std::string_view bytes) {
  JpegReader r;
  Image image;
  bool fits = true;
  const bool done = jpeg_guarded(r.fault, [&] {
    jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&r.info, TRUE);
    // The header alone gives the size, so an oversized picture stops here. Returning early still
    // counts as done, which is why `fits` carries this outcome separately.
    if (!within_limit(r.info.image_width, r.info.image_height)) {
      fits = false;
      return;
    }
    // Reading the header picks a default output colour space, so the choice belongs between that
    // and jpeg_start_decompress. It gives four bytes per pixel, as Image stores them, with alpha
    // 255.
    r.info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&r.info);
    image = Image(r.info.output_width, r.info.output_height);
    while (r.info.output_scanline < r.info.output_height) {
      std::uint8_t* row = image.at(0, r.info.output_scanline);
      jpeg_read_scanlines(&r.info, &row, 1);
    }
    jpeg_finish_decompress(&r.info);
  });
  if (!done) {
    return tl::make_unexpected(std::string(r.fault.message));
  }
  if (!fits) {
    return too_large(r.info.image_width, r.info.image_height);
  }
  return image;
}

// libwebp allocates the buffer, so it is copied and then released with WebPFree. A failed encode
// reports size 0 and gives an empty string.
std::string encode_webp(const Image& image) {
  std::uint8_t* buffer = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                             static_cast<int>(image.width * 4), &buffer);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  WebPFree(buffer);
  return out;
}

tl::expected<Image, std::string> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) {
    return tl::make_unexpected(std::string("the header is damaged"));
  }
  // The call that decodes below handles single pictures only, so animations get a reason of their
  // own.
  if (features.has_animation != 0) {
    return tl::make_unexpected(std::string("it is animated"));
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (!within_limit(width, height)) {
    return too_large(width, height);
  }
  Image image(width, height);
  // Decodes straight into the image's rows, which are width * 4 bytes apart without gaps.
  if (WebPDecodeRGBAInto(data, bytes.size(), image.rgba.data(), image.rgba.size(), static_cast<int>(width * 4)) ==
      nullptr) {
    return tl::make_unexpected(std::string("the image data is damaged"));
  }
  return image;
}

}  // namespace

std::string_view format_word(Format format) {
  switch (format) {
    case Format::Png:
      return "png";
    case Format::Jpeg:
      return "jpeg";
    case Format::Webp:
      return "webp";
  }
  // Reached only by a value outside the enum.
  return "png";
}

// The match is exact and case-sensitive: "PNG" gives nullopt.
std::optional<Format> format_named(std::string_view word) {
  if (word == "png") {
    return Format::Png;
  }
  if (word == "jpeg" || word == "jpg") {
    return Format::Jpeg;
  }
  if (word == "webp") {
    return Format::Webp;
  }
  return std::nullopt;
}

std::optional<Format> format_of(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    return Format::Png;
  }
  if (bytes.starts_with("\xff\xd8\xff")) {
    return Format::Jpeg;
  }
  // A WebP file is a RIFF container: "RIFF", four bytes of length, which are not checked here,
  // then "WEBP" at offset 8. The size test comes first because substr(8, 4) throws on fewer than 8
  // bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return Format::Webp;
  }
  return std::nullopt;
}

std::string encode(const Image& image, Format format) {
  switch (format) {
    case Format::Jpeg:
      return encode_jpeg(image);
    case Format::Webp:
      return encode_webp(image);
    case Format::Png:
      break;
  }
  return encode_png(image);
}

// The caller states the format and it is not checked against format_of here, so bytes of another
// format fail inside the chosen decoder.
tl::expected<Image, std::string> decode(std::string_view bytes, Format format) {
  switch (format) {
    case Format::Jpeg:
      return decode_jpeg(bytes);
    case Format::Webp:
      return decode_webp(bytes);
    case Format::Png:
      break;
  }
  return decode_png(bytes);
}

}  // namespace devgateway
