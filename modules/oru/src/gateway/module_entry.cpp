// The gateway module's entry: the program's own command run, this time with
// the HTTP and JSON libraries linked in.
#include <exception>

#include "gateway_module_abi.hpp"
#include "interrupt.hpp"
#include "output.hpp"
#include "program.hpp"

namespace {

int run(int argc, const char* const* argv) {
  // The handlers must be this module's: they clean up the progress line and
  // the temporary files that this module's code draws and creates.
  oru::interrupt::install();
  try {
    return oru::run_program(oru::Args(argv, argv + argc));
  } catch (...) {
    // Nothing may unwind into the program, which has another C++ runtime.
    oru::output::print_error("zelto-oru: internal error in the gateway module\n");
    return 1;
  }
}

constexpr ZeltoOruGatewayModule MODULE{ORU_VERSION, run};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeltoOruGatewayModule* zelto_oru_gateway_module_v1() {
  return &MODULE;
}
