/*
 * Encodes pictures in memory and returns each file's bytes as a string, for the preview tests to
 * decode. The two-coloured makers share pixels(), which lays out raw RGBA for libpng, libjpeg or
 * libwebp to pack; the other encoders fill their own rows. The jpeg makers keep one order: error
 * handler, create, memory destination, parameters, rows, finish, destroy, copy, free.
 * progressive_jpeg_bomb then patches the finished bytes, and webp_8192_lossless returns bytes made
 * beforehand.
 */
#include "pictures.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace oru_test {

namespace {

// Rows run from the top without padding, four bytes a pixel. An odd width gives its spare column
// to the right half: 17 / 2 = 8, so 8 columns take the left colour and 9 the right one. A width of
// 1 shows the right colour only.
std::vector<std::uint8_t> pixels(std::uint32_t width, std::uint32_t height, Colour left, Colour right) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Colour& c = x < width / 2 ? left : right;
      out.insert(out.end(), {c.r, c.g, c.b, c.a});
    }
  }
  return out;
}

}  // namespace

std::string png_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right) {
  const auto rgba = pixels(width, height, left, right);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This macro only measures: it takes image and size by name and passes their addresses on. The
  // second call encodes again, into the buffer, and sets size to what it wrote.
  if (png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr) == 0) {
    throw std::runtime_error(image.message);
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    throw std::runtime_error(image.message);
  }
  out.resize(size);
  return out;
}

std::string noise_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  // A fixed xorshift sequence, so each run makes the same bytes. The seed must not be 0, which the
  // shifts and xors would never leave.
  std::uint32_t state = 2463534242U;
  for (std::uint8_t& byte : rgb) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // An upper bound for a picture of this size, which spares a first call to measure; the string is
  // cut to the written length below.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr) == 0) {
    throw std::runtime_error(image.message);
  }
  out.resize(size);
  return out;
}

std::string jpeg_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right) {
  const auto rgba = pixels(width, height, left, right);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates one and grows it as needed. buffer and size are final
  // only after jpeg_finish_compress, and the memory is the caller's to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  // Reads in_color_space, so that must be set first, and resets the other parameters, so the
  // quality comes after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, though the encoder only reads the row. jpeg_write_scanlines
    // moves next_scanline on, which ends the loop.
    JSAMPROW row = const_cast<std::uint8_t*>(rgba.data()) + std::size_t{info.next_scanline} * width * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string webp_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right) {
  const auto rgba = pixels(width, height, left, right);
  std::uint8_t* buffer = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(width * 4), &buffer);
  if (size == 0) {
    throw std::runtime_error("WebPEncodeLosslessRGBA failed");
  }
  std::string out(reinterpret_cast<const char*>(buffer), size);
  WebPFree(buffer);
  return out;
}

std::string cmyk_jpeg_of(std::uint32_t width, std::uint32_t height, Ink ink, bool adobe) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_CMYK);
  // jpeg_set_colorspace turns the marker on for CMYK, so this must follow it, or files meant to
  // lack the marker would carry it.
  info.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row;
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint8_t value : {ink.c, ink.m, ink.y, ink.k}) {
      // Red ink {0, 255, 255, 0} is stored as 255, 0, 0, 255 with the marker and unchanged without
      // it.
      row.push_back(adobe ? static_cast<std::uint8_t>(255 - value) : value);
    }
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW at = row.data();
    jpeg_write_scanlines(&info, &at, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string progressive_jpeg_bomb(std::uint32_t width, std::uint32_t height, int scans) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = 16;
  info.image_height = 16;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(16 * 3, 128);
  while (info.next_scanline < info.image_height) {
    JSAMPROW at = row.data();
    jpeg_write_scanlines(&info, &at, 1);
  }
  jpeg_finish_compress(&info);
  const int made = info.num_scans;
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  // The size the frame claims, then the last scan again until there are enough.
  const std::size_t frame = jpeg.find("\xff\xc2");
  const std::size_t last = jpeg.rfind("\xff\xda");
  const std::size_t end = jpeg.rfind("\xff\xd9");
  if (frame == std::string::npos || last == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("no progressive frame made");
  }
  // After the two marker bytes come two of length and one of precision, so the height starts at 5
  // and the width at 7, high byte first: 8192 is 0x20 0x00. Two bytes hold 65535 at most.
  jpeg[frame + 5] = static_cast<char>(height >> 8);
  jpeg[frame + 6] = static_cast<char>(height & 0xff);
  jpeg[frame + 7] = static_cast<char>(width >> 8);
  jpeg[frame + 8] = static_cast<char>(width & 0xff);
  const std::string scan = jpeg.substr(last, end - last);
  std::string more;
  // The count asked for is a total: with 10 scans made and 16 wanted, six copies are added, and
  // none when there are enough already.
  for (int i = made; i < scans; ++i) {
    more += scan;
  }
  jpeg.insert(end, more);
  return jpeg;
}

std::string webp_8192_lossless() {
  // Made by libwebp's lossless encoder (method 0) from 8192×8192 pixels of #3080c0.
  return std::string(
      "RIFF\x1e\0\0\0WEBPVP8L\x11\0\0\0\x2f\xff\xdf\xff\x07\x07\x50\xc0\xc2\x14\xb8\xff\x81\x88\xe8\x7f\0\0", 38);
}

std::string flat_png(std::uint32_t width, std::uint32_t height, Colour colour, int bits, bool interlaced) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;  // libpng aborts on a fault, which making a valid picture has none of
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bits, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  const std::size_t bytes = static_cast<std::size_t>(bits / 8);
  std::vector<std::uint8_t> row(std::size_t{width} * 4 * bytes);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t channels[] = {colour.r, colour.g, colour.b, colour.a};
    for (std::size_t c = 0; c < 4; ++c) {
      // Filling both bytes of a 16-bit channel with the 8-bit value scales it exactly, 0xff to
      // 0xffff or v to v * 257, and byte order does not matter as the two are equal.
      std::memset(&row[(x * 4 + c) * bytes], channels[c], bytes);
    }
  }
  // Seven passes for Adam7, one otherwise. Each pass is given all rows in full, and libpng takes
  // the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace oru_test
