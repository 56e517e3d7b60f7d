#include "image.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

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

tl::unexpected<std::string> past_budget(const Header& header, std::string_view kind, std::size_t bytes) {
  return tl::make_unexpected(fmt::format(
      "decoding {} {} of {}×{} pixels takes {} MiB, more than the {} MiB a preview may take", kind,
      format_name(header.format), header.width, header.height, (bytes + MIB - 1) / MIB, DECODE_BUDGET / MIB));
}

std::size_t pixel_bytes(Size size) { return std::size_t{size.width} * size.height * 4; }

// A box filter: the rows of a picture in, the rows of a smaller one out, each
// pixel the mean of those it covers, weighted by their alpha so that clear
// pixels lend no colour. Holds one row of sums besides the picture made.
class Shrinker {
 public:
  Shrinker(Size in, Size out) : in_(in), out_{out.width, out.height, {}} {
    out_.pixels.resize(pixel_bytes(out));
    if (in == out) {
      return;
    }
    column_of_.resize(in.width);
    taken_.assign(out.width, 0);
    for (std::uint32_t x = 0; x < in.width; ++x) {
      column_of_[x] = static_cast<std::uint32_t>(std::uint64_t{x} * out.width / in.width);
      ++taken_[column_of_[x]];
    }
    sums_.assign(std::size_t{out.width} * 4, 0);
  }

  // The next row of the input, RGBA.
  void row(const std::uint8_t* rgba) {
    if (next_ >= in_.height) {
      return;
    }
    const std::uint32_t y = static_cast<std::uint32_t>(std::uint64_t{next_++} * out_.height / in_.height);
    if (column_of_.empty()) {
      std::memcpy(out_.pixels.data() + std::size_t{y} * out_.width * 4, rgba, std::size_t{out_.width} * 4);
      return;
    }
    if (y != row_ && rows_ > 0) {
      flush();
    }
    row_ = y;
    for (std::uint32_t x = 0; x < in_.width; ++x, rgba += 4) {
      std::uint64_t* sum = &sums_[std::size_t{column_of_[x]} * 4];
      const std::uint64_t alpha = rgba[3];
      sum[0] += rgba[0] * alpha;
      sum[1] += rgba[1] * alpha;
      sum[2] += rgba[2] * alpha;
      sum[3] += alpha;
    }
    ++rows_;
  }

  Rgba finish() {
    if (rows_ > 0) {
      flush();
    }
    return std::move(out_);
  }

 private:
  void flush() {
    std::uint8_t* out = out_.pixels.data() + std::size_t{row_} * out_.width * 4;
    for (std::uint32_t x = 0; x < out_.width; ++x, out += 4) {
      std::uint64_t* sum = &sums_[std::size_t{x} * 4];
      const std::uint64_t count = std::uint64_t{taken_[x]} * rows_;
      if (sum[3] == 0) {
        std::fill_n(out, 4, 0);
      } else {
        for (int c = 0; c < 3; ++c) {
          out[c] = static_cast<std::uint8_t>((sum[c] + sum[3] / 2) / sum[3]);
        }
        out[3] = static_cast<std::uint8_t>((sum[3] + count / 2) / count);
      }
      std::fill_n(sum, 4, 0);
    }
    rows_ = 0;
  }

  Size in_;
  Rgba out_;
  std::vector<std::uint32_t> column_of_;  // empty: the sizes are the same
  std::vector<std::uint32_t> taken_;
  std::vector<std::uint64_t> sums_;
  std::uint32_t next_ = 0;
  std::uint32_t row_ = 0;
  std::uint32_t rows_ = 0;
};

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

[[noreturn]] void jpeg_refuse(j_common_ptr info, const char* message) {
  auto* fault = reinterpret_cast<JpegFault*>(info->err);
  std::snprintf(fault->message, sizeof fault->message, "%s", message);
  std::longjmp(fault->back, 1);
}

// A progressive file may hold any number of scans, each a pass over the
// blocks of the picture; a hostile one makes a small file take minutes. So
// both the scans and the blocks decoded over all of them are bounded: the
// latter at 32 passes over the largest picture the budget lets be held.
constexpr int MAX_JPEG_SCANS = 256;
constexpr std::uint64_t MAX_JPEG_BLOCKS = 32 * (DECODE_BUDGET / sizeof(JBLOCK));
static_assert(MAX_JPEG_SCANS == 256 && MAX_JPEG_BLOCKS == 16777216, "the refusals below name these");

// The work done so far, counted by libjpeg's progress monitor, which it calls
// at least once for each row of blocks it takes in (the first member, so the
// monitor finds the rest).
struct JpegWork {
  jpeg_progress_mgr manager{};
  std::uint64_t blocks_a_row = 0;  // of every component, in one row of MCUs
  std::uint64_t blocks = 0;
  int scan = 0;
  JDIMENSION row = 0;
};

void count_work(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* work = reinterpret_cast<JpegWork*>(info->progress);
  if (info->input_scan_number > MAX_JPEG_SCANS) {
    jpeg_refuse(common, "more than 256 scans");
  }
  if (info->input_scan_number != work->scan || info->input_iMCU_row != work->row) {
    work->scan = info->input_scan_number;
    work->row = info->input_iMCU_row;
    work->blocks += work->blocks_a_row;
    if (work->blocks > MAX_JPEG_BLOCKS) {
      jpeg_refuse(common, "its scans decode more than 16777216 blocks");
    }
  }
}

// Whole-file decoding with one jmp_buf; nothing with a destructor lives in the
// frame that longjmp crosses.
struct JpegRun {
  jpeg_decompress_struct info{};
  JpegFault fault{};
  JpegWork work{};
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
  // Large arrays past this fail rather than grow: libjpeg keeps no backing store.
  run.info.mem->max_memory_to_use = static_cast<long>(DECODE_BUDGET);
  run.work.manager.progress_monitor = count_work;
  run.info.progress = &run.work.manager;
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

// What a picture held in coefficients takes (progressive and other
// multi-scan files): every block of every component, 128 bytes each.
std::size_t jpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
  std::size_t bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const auto round_up = [](std::size_t n, std::size_t step) { return (n + step - 1) / step * step; };
    bytes += round_up(component.width_in_blocks, static_cast<std::size_t>(component.h_samp_factor)) *
             round_up(component.height_in_blocks, static_cast<std::size_t>(component.v_samp_factor)) * sizeof(JBLOCK);
  }
  return bytes;
}

// The smallest of libjpeg's scales (n/8) whose output still covers `out`.
unsigned jpeg_eighths(const Header& header, Size out) {
  for (unsigned eighths = 1; eighths < 8; ++eighths) {
    if ((std::uint64_t{header.width} * eighths + 7) / 8 >= out.width &&
        (std::uint64_t{header.height} * eighths + 7) / 8 >= out.height) {
      return eighths;
    }
  }
  return 8;
}

// CMYK as Adobe's programs write it (`inverted`: 255 is no ink) or as
// others do, to RGB in place; the fourth byte becomes opaque alpha.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t count, bool inverted) {
  for (std::size_t i = 0; i < count; ++i, pixels += 4) {
    unsigned ink[4];
    for (int c = 0; c < 4; ++c) {
      ink[c] = inverted ? pixels[c] : 255U - pixels[c];  // how much of the light is left
    }
    for (int c = 0; c < 3; ++c) {
      pixels[c] = static_cast<std::uint8_t>((ink[c] * ink[3] + 127) / 255);
    }
    pixels[3] = 255;
  }
}

tl::expected<Rgba, std::string> decode_jpeg(std::string_view bytes, const Header& header, Size out) {
  JpegRun run;
  std::vector<std::uint8_t> row;
  std::optional<Shrinker> shrinker;
  std::size_t needed = 0;
  const bool done = jpeg_guarded(run, [&] {
    jpeg_start(run, bytes);
    if (jpeg_has_multiple_scans(&run.info) != FALSE) {
      needed = jpeg_coefficient_bytes(run.info) + pixel_bytes(out);
      if (needed > DECODE_BUDGET) {
        return;
      }
    }
    for (int c = 0; c < run.info.num_components; ++c) {
      run.work.blocks_a_row += std::uint64_t{run.info.comp_info[c].width_in_blocks} *
                               static_cast<unsigned>(run.info.comp_info[c].v_samp_factor);
    }
    const bool cmyk = run.info.jpeg_color_space == JCS_CMYK || run.info.jpeg_color_space == JCS_YCCK;
    run.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    run.info.scale_num = jpeg_eighths(header, out);
    run.info.scale_denom = 8;
    jpeg_start_decompress(&run.info);
    const Size scaled{run.info.output_width, run.info.output_height};
    shrinker.emplace(scaled, shrunk(scaled, out));
    row.resize(std::size_t{scaled.width} * 4);
    while (run.info.output_scanline < run.info.output_height) {
      JSAMPROW at = row.data();
      if (jpeg_read_scanlines(&run.info, &at, 1) != 1) {
        break;
      }
      if (cmyk) {
        cmyk_to_rgba(row.data(), scaled.width, run.info.saw_Adobe_marker != FALSE);
      }
      shrinker->row(row.data());
    }
  });
  if (!done) {
    return tl::make_unexpected(fmt::format("cannot decode the jpeg: {}", run.fault.message));
  }
  if (!shrinker) {
    return past_budget(header, "a progressive", needed);
  }
  return shrinker->finish();
}

// libpng's allocations, counted against a share of the budget: past it
// libpng is told there is no memory, and fails as it would then.
struct PngMemory {
  std::size_t used = 0;
  std::size_t most = 0;
};

// Each block remembers its size in front of it, so that freeing gives it back.
constexpr std::size_t PNG_BLOCK_HEAD = 16;

png_voidp png_allocate(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  if (size > memory->most - memory->used) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + PNG_BLOCK_HEAD));
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  memory->used += size;
  return block + PNG_BLOCK_HEAD;
}

void png_release(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) {
    return;
  }
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - PNG_BLOCK_HEAD;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  memory->used -= size;
  std::free(block);
}

// What libpng itself may take: row buffers, zlib's state, chunks it keeps.
constexpr std::size_t PNG_LIBRARY_SHARE = 16 * MIB;

// As JpegRun: one jmp_buf, and the frames the jump crosses hold nothing with a destructor.
struct PngRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::jmp_buf back{};
  char message[256] = {};
  PngMemory memory{0, PNG_LIBRARY_SHARE};
  std::string_view bytes;
  std::size_t at = 0;
  ~PngRun() {
    if (png != nullptr) {
      png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
  }
};

[[noreturn]] void png_fault(png_structp png, png_const_charp message) {
  auto* run = static_cast<PngRun*>(png_get_error_ptr(png));
  std::snprintf(run->message, sizeof run->message, "%s", message);
  std::longjmp(run->back, 1);
}

void png_read_bytes(png_structp png, png_bytep out, std::size_t size) {
  auto* run = static_cast<PngRun*>(png_get_io_ptr(png));
  if (size > run->bytes.size() - run->at) {
    png_error(png, "the file is cut short");
  }
  std::memcpy(out, run->bytes.data() + run->at, size);
  run->at += size;
}

template <class Step>
bool png_guarded(PngRun& run, Step&& step) {
  if (setjmp(run.back) != 0) {
    return false;
  }
  step();
  return true;
}

tl::expected<Rgba, std::string> decode_png(std::string_view bytes, const Header& header, Size out) {
  PngRun run;
  run.bytes = bytes;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::optional<Shrinker> shrinker;
  std::size_t needed = 0;
  const bool done = png_guarded(run, [&] {
    run.png = png_create_read_struct_2(
        PNG_LIBPNG_VER_STRING, &run, png_fault, [](png_structp, png_const_charp) {}, &run.memory, png_allocate,
        png_release);
    if (run.png == nullptr) {
      std::snprintf(run.message, sizeof run.message, "out of memory");
      std::longjmp(run.back, 1);
    }
    run.info = png_create_info_struct(run.png);
    if (run.info == nullptr) {
      png_error(run.png, "out of memory");
    }
    png_set_read_fn(run.png, &run, png_read_bytes);
    png_read_info(run.png, run.info);
    // Whatever the file holds becomes 8-bit RGBA.
    const png_byte colour = png_get_color_type(run.png, run.info);
    png_set_expand(run.png);
    png_set_strip_16(run.png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0) {
      png_set_gray_to_rgb(run.png);
    }
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(run.png, run.info, PNG_INFO_tRNS) == 0) {
      png_set_filler(run.png, 0xff, PNG_FILLER_AFTER);
    }
    // Interlaced rows come in seven passes over the whole picture: held
    // whole, or past the budget, the first pass alone (every 8th pixel each
    // way) when it covers the size shown, the rest left unread.
    const Size own{png_get_image_width(run.png, run.info), png_get_image_height(run.png, run.info)};
    const bool interlaced = png_get_interlace_type(run.png, run.info) == PNG_INTERLACE_ADAM7;
    const Size first{PNG_PASS_COLS(own.width, 0), PNG_PASS_ROWS(own.height, 0)};
    needed = PNG_LIBRARY_SHARE + pixel_bytes(own) + pixel_bytes(out);
    const bool whole = interlaced && needed <= DECODE_BUDGET;
    if (interlaced && !whole && (first.width < out.width || first.height < out.height)) {
      return;
    }
    if (whole) {
      png_set_interlace_handling(run.png);
    }
    png_read_update_info(run.png, run.info);
    if (png_get_rowbytes(run.png, run.info) != std::size_t{own.width} * 4) {
      png_error(run.png, "unexpected row size");
    }
    if (whole) {
      pixels.resize(pixel_bytes(own));
      rows.resize(own.height);
      for (std::uint32_t y = 0; y < own.height; ++y) {
        rows[y] = pixels.data() + std::size_t{y} * own.width * 4;
      }
      png_read_image(run.png, rows.data());
      shrinker.emplace(own, out);
      for (png_bytep row : rows) {
        shrinker->row(row);
      }
      return;
    }
    const Size read = interlaced ? first : own;
    shrinker.emplace(read, out);
    // libpng fills a row as wide as the picture even when a pass is narrower.
    pixels.resize(std::size_t{own.width} * 4);
    for (std::uint32_t y = 0; y < read.height; ++y) {
      png_read_row(run.png, pixels.data(), nullptr);
      shrinker->row(pixels.data());
    }
  });
  if (!done) {
    return tl::make_unexpected(fmt::format("cannot decode the png: {}", run.message));
  }
  if (!shrinker) {
    return past_budget(header, "an interlaced", needed);
  }
  return shrinker->finish();
}

// What libwebp holds besides the pixels it hands over: a lossless picture is
// decoded whole, as 32-bit pixels, before it is scaled; a lossy one's alpha
// is a whole plane, twice when it is compressed; the rest works a few rows at
// a time.
std::size_t webp_working_bytes(const WebPBitstreamFeatures& features) {
  const std::size_t pixels = static_cast<std::size_t>(features.width) * static_cast<std::size_t>(features.height);
  const std::size_t rows = static_cast<std::size_t>(features.width) * 4 * 32;
  if (features.format != 1) {  // lossless, or not told
    return pixels * 4 + rows;
  }
  return (features.has_alpha != 0 ? pixels * 2 : 0) + rows;
}

tl::expected<Rgba, std::string> decode_webp(std::string_view bytes, const Header& header, Size out) {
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
  const std::size_t needed = webp_working_bytes(config.input) + pixel_bytes(out);
  if (needed > DECODE_BUDGET) {
    return past_budget(header, config.input.format == 1 ? "a" : "a lossless", needed);
  }
  Rgba picture{out.width, out.height, {}};
  picture.pixels.resize(pixel_bytes(out));
  if (out != Size{header.width, header.height}) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(out.width);
    config.options.scaled_height = static_cast<int>(out.height);
  }
  // Decoded straight into our buffer, so nothing of libwebp's needs freeing.
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(out.width * 4);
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

Size shrunk(Size own, Size most) {
  if (most.width == 0 || most.height == 0 || (own.width <= most.width && own.height <= most.height)) {
    return own;
  }
  const double scale =
      std::min(static_cast<double>(most.width) / own.width, static_cast<double>(most.height) / own.height);
  const auto side = [&](std::uint32_t size, std::uint32_t limit) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(size * scale + 0.5), 1, limit);
  };
  return Size{side(own.width, most.width), side(own.height, most.height)};
}

tl::expected<Rgba, std::string> decode(std::string_view bytes, Size most) {
  auto header = read_header(bytes);
  if (!header) {
    return tl::make_unexpected(header.error());
  }
  const Size out = shrunk({header->width, header->height}, most);
  switch (header->format) {
    case Format::Png:
      return decode_png(bytes, *header, out);
    case Format::Jpeg:
      return decode_jpeg(bytes, *header, out);
    case Format::Webp:
      return decode_webp(bytes, *header, out);
    case Format::Gif:
      break;
  }
  return tl::make_unexpected(fmt::format("{} images can only be drawn by iTerm2 here", format_name(header->format)));
}

tl::expected<std::string, std::string> encode_png(Rgba picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGBA;
  image.flags = PNG_IMAGE_FLAG_FAST;
  std::vector<std::uint8_t>& pixels = picture.pixels;
  const std::size_t count = pixels.size() / 4;
  bool opaque = true;
  for (std::size_t i = 0; i < count && opaque; ++i) {
    opaque = pixels[i * 4 + 3] == 255;
  }
  if (opaque) {
    // A quarter fewer bytes to compress and to send.
    for (std::size_t i = 0; i < count; ++i) {
      std::memmove(&pixels[i * 3], &pixels[i * 4], 3);
    }
    image.format = PNG_FORMAT_RGB;
  }
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string png(size, '\0');
  if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    const std::string reason = image.message;
    png_image_free(&image);
    return tl::make_unexpected(fmt::format("cannot encode the picture as png: {}", reason));
  }
  png.resize(size);
  return png;
}

}  // namespace oru::preview
