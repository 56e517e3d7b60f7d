// Writes a WIDTH×HEIGHT png of colour gradients, for the preview rows; a
// FILE that ends in .webp gets a lossless webp of one colour instead, a few
// bytes that claim every pixel (a picture bomb).
//   make_picture WIDTH HEIGHT FILE
#include <png.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

int flat_webp(int width, int height, const char* file) {
  WebPConfig config;
  WebPPicture picture;
  // Both calls fill in defaults, so they must come before any field is set.
  if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) {
    return 1;
  }
  config.lossless = 1;
  config.method = 0;
  // Must be set before WebPPictureAlloc, which allocates the argb plane only when this flag is on.
  picture.use_argb = 1;
  picture.width = width;
  picture.height = height;
  if (WebPPictureAlloc(&picture) == 0) {
    return 1;
  }
  for (int i = 0; i < width * height; ++i) {
    // Opaque alpha first, then red 30, green 80 and blue c0, in hex.
    picture.argb[i] = 0xff3080c0U;
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  // WebPMemoryWrite finds its buffer through custom_ptr; the encoded bytes gather there and
  // outlive the picture.
  picture.custom_ptr = &writer;
  const bool encoded = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  FILE* out = encoded ? std::fopen(file, "wb") : nullptr;
  // Worked out before the writer is cleared, as that frees writer.mem.
  const bool written = out != nullptr && std::fwrite(writer.mem, 1, writer.size, out) == writer.size;
  WebPMemoryWriterClear(&writer);
  // A short write still closes the file, and a failed close counts as an error because buffered
  // bytes may reach the disk only then.
  if (out == nullptr || std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "make_picture: cannot write %s\n", file);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_picture WIDTH HEIGHT FILE\n");
    return 2;
  }
  if (std::string_view(argv[3]).ends_with(".webp")) {
    return flat_webp(std::atoi(argv[1]), std::atoi(argv[2]), argv[3]);
  }
  const auto width = static_cast<png_uint_32>(std::atoi(argv[1]));
  const auto height = static_cast<png_uint_32>(std::atoi(argv[2]));
  // Widened to size_t before multiplying, so the product is not cut to 32 bits; three bytes a
  // pixel, rows without padding.
  std::vector<png_byte> rgb(std::size_t{width} * height * 3);
  for (png_uint_32 y = 0; y < height; ++y) {
    for (png_uint_32 x = 0; x < width; ++x) {
      png_byte* pixel = &rgb[(std::size_t{y} * width + x) * 3];
      // Runs from 0 to just under 255: a width of 4 gives 0, 63, 127, 191.
      pixel[0] = static_cast<png_byte>(x * 255 / width);
      pixel[1] = static_cast<png_byte>(y * 255 / height);
      pixel[2] = static_cast<png_byte>((x ^ y) & 0xff);
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // The second 0 is the row stride, which tells libpng that rows are tightly packed; on failure it
  // leaves the reason in image.message.
  if (png_image_write_to_file(&image, argv[3], 0, rgb.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "make_picture: %s\n", image.message);
    return 1;
  }
  return 0;
}
