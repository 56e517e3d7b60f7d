#pragma once
// The gallery command: the files in the gallery folder (or --dir's), newest first.
#include "command_args.hpp"

namespace oru {

// Prints them as lines, one JSON array (`json`) or one HTML page (`html`).
Outcome list_gallery(const GalleryArgs& args);

}  // namespace oru
