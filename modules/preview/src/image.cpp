#include "image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <fmt/format.h>

namespace oru::preview {

namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::uint32_t little_endian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

tl::unexpected<std::string> cut_short(Format format) {
  return tl::make_unexpected(fmt::format("the {} header is cut short", format_name(format)));
}

// libjpeg reports a fault by calling error_exit, which must not return: it
// jumps back to the decoder's own frame, which then frees what it holds.
struct JpegFault {
  jpeg_error_mgr manager{};
  std::jmp_buf back{};
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fault(j_common_ptr info) {
  auto* fault = reinterpret_cast<JpegFault*>(info->err);
  (*info->err->format_message)(info, fault->message);
  std::longjmp(fault->back, 1);
}

// A progressive file may hold any number of scans, each a pass over the whole
// picture; a hostile one makes a small file take minutes.
constexpr int MAX_JPEG_SCANS = 256;

void count_scans(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > MAX_JPEG_SCANS) {
    auto* fault = reinterpret_cast<JpegFault*>(info->err);
    std::snprintf(fault->message, sizeof fault->message, "more than %d scans", MAX_JPEG_SCANS);
    std::longjmp(fault->back, 1);
  }
}

// Whole-file decoding with one jmp_buf; nothing with a destructor lives in the
// frame that longjmp crosses.
struct JpegRun {
  jpeg_decompress_struct info{};
  JpegFault fault{};
  jpeg_progress_mgr progress{};
  bool created = false;
  ~JpegRun() {
    if (created) {
      jpeg_destroy_decompress(&info);
    }
  }
};

void jpeg_start(JpegRun& run, std::string_view bytes) {
  run.info.err = jpeg_std_error(&run.fault.manager);
  run.fault.manager.error_exit = jpeg_fault;
  run.fault.manager.output_message = [](j_common_ptr) {};  // warnings stay quiet
  jpeg_create_decompress(&run.info);
  run.created = true;
  run.progress.progress_monitor = count_scans;
  run.info.progress = &run.progress;
  jpeg_mem_src(&run.info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&run.info, TRUE);
}

// Runs `step` with libjpeg's faults jumping back here: false when one did.
// Whatever `step` changes lives in the caller's frame, never in this one,
// and the frames the jump crosses hold nothing with a destructor.
template <class Step>
bool jpeg_guarded(JpegRun& run, Step&& step) {
  if (setjmp(run.fault.back) != 0) {
    return false;
  }
  step();
  return true;
}

tl::expected<Header, std::string> jpeg_header(std::string_view bytes) {
  JpegRun run;
  if (!jpeg_guarded(run, [&] { jpeg_start(run, bytes); })) {
    return tl::make_unexpected(fmt::format("not a readable jpeg: {}", run.fault.message));
  }
  return Header{Format::Jpeg, run.info.image_width, run.info.image_height};
}

// The scale denominator (1, 2, 4 or 8) that shrinks the most while covering the wish.
unsigned jpeg_denominator(const Header& header, std::uint32_t want_width, std::uint32_t want_height) {
  unsigned denominator = 1;
  while (want_width > 0 && want_height > 0 && denominator < 8 && header.width / (denominator * 2) >= want_width &&
         header.height / (denominator * 2) >= want_height) {
    denominator *= 2;
  }
  return denominator;
}

tl::expected<Rgba, std::string> decode_jpeg(std::string_view bytes, const Header& header, std::uint32_t want_width,
                                            std::uint32_t want_height) {
  JpegRun run;
  Rgba picture;
  const bool done = jpeg_guarded(run, [&] {
    jpeg_start(run, bytes);
    run.info.out_color_space = JCS_EXT_RGBA;
    run.info.scale_num = 1;
    run.info.scale_denom = jpeg_denominator(header, want_width, want_height);
    jpeg_start_decompress(&run.info);
    picture.width = run.info.output_width;
    picture.height = run.info.output_height;
    picture.pixels.resize(std::size_t{picture.width} * picture.height * 4);
    while (run.info.output_scanline < run.info.output_height) {
      JSAMPROW row = picture.pixels.data() + std::size_t{run.info.output_scanline} * picture.width * 4;
      jpeg_read_scanlines(&run.info, &row, 1);
    }
    jpeg_finish_decompress(&run.info);
  });
  if (!done) {
    return tl::make_unexpected(fmt::format("cannot decode the jpeg: {}", run.fault.message));
  }
  return picture;
}

tl::expected<Rgba, std::string> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return tl::make_unexpected(fmt::format("not a readable png: {}", image.message));
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba picture{image.width, image.height, {}};
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr) == 0) {
    return tl::make_unexpected(fmt::format("cannot decode the png: {}", image.message));
  }
  return picture;
}

tl::expected<Rgba, std::string> decode_webp(std::string_view bytes) {
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) {
    return tl::make_unexpected("libwebp does not match its header");
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    return tl::make_unexpected("not a readable webp");
  }
  if (config.input.has_animation != 0) {
    return tl::make_unexpected("an animated webp cannot be drawn");
  }
  Rgba picture{static_cast<std::uint32_t>(config.input.width), static_cast<std::uint32_t>(config.input.height), {}};
  picture.pixels.resize(std::size_t{picture.width} * picture.height * 4);
  // Decoded straight into our buffer, so nothing of libwebp's needs freeing.
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(picture.width * 4);
  config.output.u.RGBA.size = picture.pixels.size();
  if (WebPDecode(data, bytes.size(), &config) != VP8_STATUS_OK) {
    return tl::make_unexpected("cannot decode the webp");
  }
  return picture;
}

}  // namespace

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Png:
      return "png";
    case Format::Jpeg:
      return "jpeg";
    case Format::Webp:
      return "webp";
    case Format::Gif:
      return "gif";
  }
  return "?";
}

std::optional<Format> sniff(std::string_view bytes) {
  if (bytes.starts_with(PNG_SIGNATURE)) {
    return Format::Png;
  }
  if (bytes.starts_with("\xff\xd8\xff")) {
    return Format::Jpeg;
  }
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return Format::Webp;
  }
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
    return Format::Gif;
  }
  return std::nullopt;
}

tl::expected<Header, std::string> read_header(std::string_view bytes) {
  const std::optional<Format> format = sniff(bytes);
  if (!format) {
    return tl::make_unexpected("not a png, jpeg, webp or gif image");
  }
  tl::expected<Header, std::string> header;
  switch (*format) {
    case Format::Png:
      // The first chunk is IHDR, with the width and height first.
      if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") {
        return cut_short(Format::Png);
      }
      header = Header{Format::Png, big_endian32(bytes, 16), big_endian32(bytes, 20)};
      break;
    case Format::Jpeg:
      header = jpeg_header(bytes);
      break;
    case Format::Webp: {
      int width = 0;
      int height = 0;
      if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height) == 0) {
        return tl::make_unexpected("not a readable webp");
      }
      header = Header{Format::Webp, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
      break;
    }
    case Format::Gif:
      if (bytes.size() < 10) {
        return cut_short(Format::Gif);
      }
      header = Header{Format::Gif, little_endian16(bytes, 6), little_endian16(bytes, 8)};
      break;
  }
  if (!header) {
    return header;
  }
  if (header->width == 0 || header->height == 0) {
    return tl::make_unexpected(
        fmt::format("the {} is {}×{} pixels", format_name(header->format), header->width, header->height));
  }
  if (header->width > MAX_SIDE || header->height > MAX_SIDE) {
    return tl::make_unexpected(fmt::format("the {} is {}×{} pixels, more than {}×{}", format_name(header->format),
                                           header->width, header->height, MAX_SIDE, MAX_SIDE));
  }
  return header;
}

tl::expected<Rgba, std::string> decode(std::string_view bytes, std::uint32_t want_width, std::uint32_t want_height) {
  auto header = read_header(bytes);
  if (!header) {
    return tl::make_unexpected(header.error());
  }
  switch (header->format) {
    case Format::Png:
      return decode_png(bytes);
    case Format::Jpeg:
      return decode_jpeg(bytes, *header, want_width, want_height);
    case Format::Webp:
      return decode_webp(bytes);
    case Format::Gif:
      break;
  }
  return tl::make_unexpected(fmt::format("{} images can only be drawn by iTerm2 here", format_name(header->format)));
}

}  // namespace oru::preview
