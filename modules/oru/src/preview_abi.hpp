#pragma once
// The one entry of the preview module, which draws a saved picture in the
// terminal with the image decoders and libchafa linked in; neither the program
// nor the gateway module links them. Only C types cross. A change to this
// shape takes a new entry name.
#include <stddef.h>

extern "C" {

// How to draw: chosen by the module from the environment, or as asked.
enum ZeltoOruPreviewMethod {
  ZELTO_ORU_PREVIEW_CHOOSE = 0,
  ZELTO_ORU_PREVIEW_KITTY = 1,
  ZELTO_ORU_PREVIEW_ITERM = 2,
  ZELTO_ORU_PREVIEW_SIXEL = 3,
  ZELTO_ORU_PREVIEW_SYMBOLS = 4,
};

struct ZeltoOruPreviewCall {
  int in_fd;   // the picture's file, open for reading; the caller chose it, checked it and closes it
  int method;  // a ZeltoOruPreviewMethod
  int out_fd;  // the terminal, written to only when the picture is ready
  // At most this many cells, each this many pixels (0: unknown), as the
  // terminal says; the module bounds them.
  unsigned columns;
  unsigned rows;
  unsigned cell_width;
  unsigned cell_height;
  // Receives the reason, NUL-terminated, when the picture cannot be drawn.
  char* reason;
  size_t reason_size;
};

struct ZeltoOruPreview {
  // The program version the module comes from; the caller refuses any other.
  const char* version;
  // Draws the picture; 0 when drawn, else 1 with the reason filled in.
  int (*draw)(const ZeltoOruPreviewCall* call);
};

// The module's description; the same object for the life of the process.
const ZeltoOruPreview* zelto_oru_preview_v2();

}  // extern "C"

namespace oru {

inline constexpr const char* PREVIEW_ENTRY = "zelto_oru_preview_v2";
inline constexpr const char* PREVIEW_FILE = "zelto-oru-preview.so";

}  // namespace oru
