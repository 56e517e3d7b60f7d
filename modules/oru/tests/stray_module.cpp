// Stand-ins for a gateway module that does not belong to the program: one from
// another version, and one without the entry at all.
#include "gateway_module_abi.hpp"

#ifdef STRAY_MODULE_WITH_ENTRY
namespace {

int run(int, const char* const*) { return 99; }

constexpr ZeltoOruGatewayModule MODULE{"0.0.0-stray", run};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeltoOruGatewayModule* zelto_oru_gateway_module_v1() {
  return &MODULE;
}
#else
extern "C" __attribute__((visibility("default"))) int zelto_oru_something_else() { return 0; }
#endif
