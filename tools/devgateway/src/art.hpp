#pragma once
// Pictures made up from a prompt: the same prompt and index always give the
// same picture, and different prompts look different at a glance.
#include <string_view>

#include "image.hpp"

namespace devgateway {

// A two-colour gradient under a few circles and rectangles, all chosen by a
// hash of `prompt` and `index`. Opaque.
Image draw_from_prompt(std::string_view prompt, int index, std::uint32_t width, std::uint32_t height);

// Replaces each colour by its complement; alpha stays.
void invert_colours(Image& image);

// Makes every pixel outside the centred ellipse fully transparent: a cutout.
void cut_out(Image& image);

}  // namespace devgateway
