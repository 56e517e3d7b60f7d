// Stand-ins for a module that does not belong to the program: one from another
// version, one from another build of this version, one whose description has
// no version, and one without the entry at all.
#include "module_abi.hpp"

#ifdef STRAY_VERSION
namespace {

int perform(const ZeltoOruCall*) { return 99; }

constexpr ZeltoOruModule MODULE{STRAY_VERSION, STRAY_BUILD_ID, perform};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeltoOruModule* zelto_oru_module_v3() { return &MODULE; }
#else
extern "C" __attribute__((visibility("default"))) int zelto_oru_something_else() { return 0; }
#endif
