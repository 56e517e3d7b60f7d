// Stand-ins for a module that does not belong to the program: one from another
// version, one from another build of this version, one whose description has
// no version, and one without the entry at all; and one of this very build
// that ends with the status STRAY_STATUS names, whatever it is.
#include <cstdlib>

#include "module_abi.hpp"

#ifdef STRAY_STATUS_FROM_ENV
#include "oru_build_id.hpp"
#define STRAY_BUILD_ID ORU_BUILD_ID
#endif

#ifdef STRAY_VERSION
namespace {

#ifdef STRAY_STATUS_FROM_ENV
int perform(const ZeltoOruCall*) { return std::atoi(std::getenv("STRAY_STATUS")); }
#else
int perform(const ZeltoOruCall*) { return 99; }
#endif

constexpr ZeltoOruModule MODULE{STRAY_VERSION, STRAY_BUILD_ID, perform};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeltoOruModule* zelto_oru_module_v3() { return &MODULE; }
#else
extern "C" __attribute__((visibility("default"))) int zelto_oru_something_else() { return 0; }
#endif
