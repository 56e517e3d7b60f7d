#pragma once
// The picture formats the gateway answers in: PNG through its own codec (png.hpp),
// JPEG through libjpeg-turbo and WebP through libwebp, the decoders the preview
// module uses too.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "image.hpp"

namespace devgateway {

enum class Format { Png, Jpeg, Webp };

// The format word of an answer's item: "png", "jpeg" or "webp".
std::string_view format_word(Format format);

// The format an `output_format` names ("jpg" is JPEG's other name), or nullopt.
std::optional<Format> format_named(std::string_view word);

// The format that `bytes` begin like, or nullopt.
std::optional<Format> format_of(std::string_view bytes);

// JPEG drops the alpha channel; WebP is lossless, so its pixels come back
// exact (but for the colour of a fully transparent one).
std::string encode(const Image& image, Format format);

// Fails, with a short reason, on damaged data or a picture over MAX_PIXELS.
tl::expected<Image, std::string> decode(std::string_view bytes, Format format);

}  // namespace devgateway
