#pragma once
// The one entry of the gateway module, a shared object installed in the
// program's own library folder. Only C types cross it: the program and the
// module each keep their own C++ runtime, runtime loop and output state, so a
// command line goes in and an exit status comes out. A change to this shape
// takes a new entry name.
extern "C" {

struct ZeltoOruGatewayModule {
  // The program version the module was built with; the program refuses any other.
  const char* version;
  // Runs the command (its words and arguments, without the program's name) as
  // the program would: output, failure line and all. Returns the exit status.
  int (*run)(int argc, const char* const* argv);
};

// The module's description; the same object for the life of the process.
const ZeltoOruGatewayModule* zelto_oru_gateway_module_v1();

}  // extern "C"

namespace oru {

inline constexpr const char* GATEWAY_MODULE_ENTRY = "zelto_oru_gateway_module_v1";
inline constexpr const char* GATEWAY_MODULE_FILE = "zelto-oru-gateway.so";

}  // namespace oru
