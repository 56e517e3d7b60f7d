#pragma once
// The one entry of the module, a shared object installed in the program's own
// library folder. Only C types cross it: the program and the module each keep
// their own C++ runtime and output state. The program hands over the words of
// a checked remote command and standard input's bytes; the module parses the
// words with the same parser, performs the command (output, failure line and
// all) and returns the exit status. A change to this shape takes a new entry
// name.
#include <stddef.h>

extern "C" {

// Bytes that need not end in NUL and may hold NUL.
struct ZeltoOruBytes {
  const char* data;
  size_t size;
};

struct ZeltoOruCall {
  // The identity of the caller's build (ORU_BUILD_ID); the module refuses any other.
  const char* build_id;
  const ZeltoOruBytes* words;
  size_t word_count;
  // Standard input as the program read it; empty when it was not read.
  ZeltoOruBytes input;
};

struct ZeltoOruModule {
  // The program version and the build the module comes from; the program refuses any other.
  const char* version;
  const char* build_id;
  // Performs the call; returns the exit status.
  int (*perform)(const ZeltoOruCall* call);
};

// The module's description; the same object for the life of the process.
const ZeltoOruModule* zelto_oru_module_v2();

}  // extern "C"

namespace oru {

inline constexpr const char* MODULE_ENTRY = "zelto_oru_module_v2";
inline constexpr const char* MODULE_FILE = "zelto-oru-gateway.so";

}  // namespace oru
