// Writes a WIDTH×HEIGHT png of colour gradients, for the preview rows.
//   make_picture WIDTH HEIGHT FILE
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_picture WIDTH HEIGHT FILE\n");
    return 2;
  }
  const auto width = static_cast<png_uint_32>(std::atoi(argv[1]));
  const auto height = static_cast<png_uint_32>(std::atoi(argv[2]));
  std::vector<png_byte> rgb(std::size_t{width} * height * 3);
  for (png_uint_32 y = 0; y < height; ++y) {
    for (png_uint_32 x = 0; x < width; ++x) {
      png_byte* pixel = &rgb[(std::size_t{y} * width + x) * 3];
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
  if (png_image_write_to_file(&image, argv[3], 0, rgb.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "make_picture: %s\n", image.message);
    return 1;
  }
  return 0;
}
