// The module's entry: the remote command performed with the HTTP and JSON
// libraries linked in.
#include <cstring>
#include <string>
#include <vector>

#include "remote/perform.hpp"
#include "interrupt.hpp"
#include "module_abi.hpp"
#include "oru_build_id.hpp"
#include "output.hpp"

namespace {

int perform(const ZeltoOruCall* call) {
  // The words mean what this build's parser says; a program of another build
  // could mean something else by them.
  if (call == nullptr || call->build_id == nullptr || std::strcmp(call->build_id, ORU_BUILD_ID) != 0) {
    oru::output::print_error("zelto-oru: the gateway module was called by another build of zelto-oru " ORU_VERSION
                             "; reinstall zelto-oru\n");
    return 1;
  }
  // The handlers must be this module's: they clean up the progress line and
  // the temporary files that this module's code draws and creates.
  oru::interrupt::install();
  try {
    std::vector<std::string> words;
    words.reserve(call->word_count);
    for (std::size_t i = 0; i < call->word_count; ++i) {
      words.emplace_back(call->words[i].data, call->words[i].size);
    }
    return oru::perform_words(words, std::string_view(call->input.data, call->input.size));
  } catch (...) {
    // Nothing may unwind into the program, which has another C++ runtime.
    oru::output::print_error("zelto-oru: internal error in the gateway module\n");
    return 1;
  }
}

constexpr ZeltoOruModule MODULE{ORU_VERSION, ORU_BUILD_ID, perform};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZeltoOruModule* zelto_oru_module_v3() { return &MODULE; }
