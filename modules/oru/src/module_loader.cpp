#include "module_loader.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "module_abi.hpp"
#include "module_path.hpp"
#include "oru_build_id.hpp"

namespace oru {

namespace {

Result<const ZeltoOruModule*> load_module() {
  auto path = private_module_path(MODULE_FILE);
  if (!path) {
    return tl::make_unexpected(path.error());
  }
  if (const std::string refused = not_loadable(*path); !refused.empty()) {
    return tl::make_unexpected(runtime(fmt::format("cannot load the gateway module: {}", refused)));
  }
  // A library the module needs that is missing, or of another version, fails
  // here with its name even when binding is lazy, which spares resolving the
  // thousands of functions of libcurl's libraries that one request never calls.
  void* handle = ::dlopen(path->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return tl::make_unexpected(
        runtime(fmt::format("cannot load the gateway module: {}", reason != nullptr ? reason : *path)));
  }
  using Entry = const ZeltoOruModule* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, MODULE_ENTRY));
  const ZeltoOruModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version == nullptr || module->build_id == nullptr || module->perform == nullptr) {
    return tl::make_unexpected(runtime(fmt::format("{} is not a gateway module of this program", *path)));
  }
  if (std::strcmp(module->version, ORU_VERSION) != 0) {
    return tl::make_unexpected(
        runtime(fmt::format("the gateway module {} belongs to zelto-oru {}, not to this zelto-oru {}", *path,
                            module->version, ORU_VERSION)));
  }
  // Two builds of one version can parse the same words differently.
  if (std::strcmp(module->build_id, ORU_BUILD_ID) != 0) {
    return tl::make_unexpected(runtime(fmt::format(
        "the gateway module {} comes from another build of zelto-oru {}; reinstall zelto-oru", *path, ORU_VERSION)));
  }
  // It stays loaded for the life of the process.
  return module;
}

}  // namespace

Outcome perform_in_module(std::span<const std::string> words, std::string_view input) {
  auto module = load_module();
  if (!module) {
    return tl::make_unexpected(module.error());
  }
  std::vector<ZeltoOruBytes> crossing;
  crossing.reserve(words.size());
  for (const std::string& word : words) {
    crossing.push_back({word.data(), word.size()});
  }
  const ZeltoOruCall call{ORU_BUILD_ID, crossing.data(), crossing.size(), {input.data(), input.size()}};
  const int status = (*module)->perform(&call);
  // An exit status is one byte: 256 would end the process as 0, a success.
  if (status < 0 || status > 255) {
    return tl::make_unexpected(
        runtime(fmt::format("the gateway module ended with status {}, which is no exit status (0 to 255)", status)));
  }
  if (status != 0) {
    return tl::make_unexpected(Fail{Fail::Reported{status}});
  }
  return Outcome{};
}

}  // namespace oru
