#pragma once
// The one entry of the module, a shared object installed in the program's own
// library folder. Only C types cross it: the program and the module each keep
// their own C++ runtime and output state. The program hands over the user's
// own words of a remote command it has checked, and what it read from standard
// input; the module parses the words with the same parser (one build, so one
// meaning), performs the command (output, failure line and all) and returns
// the exit status. A change to this shape or its meaning takes a new entry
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
  // The words after the program's name, as the user gave them.
  const ZeltoOruBytes* words;
  size_t word_count;
  // A chat without a prompt argument: its prompt, standard input's text
  // trimmed. `media ask -`: standard input's bytes. Empty otherwise.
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
const ZeltoOruModule* zelto_oru_module_v3();

}  // extern "C"

namespace oru {

inline constexpr const char* MODULE_ENTRY = "zelto_oru_module_v3";
inline constexpr const char* MODULE_FILE = "zelto-oru-gateway.so";

}  // namespace oru
