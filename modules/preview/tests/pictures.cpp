#include "pictures.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace oru_test {

namespace {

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

std::string jpeg_of(std::uint32_t width, std::uint32_t height, Colour left, Colour right) {
  const auto rgba = pixels(width, height, left, right);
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
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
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

}  // namespace oru_test
