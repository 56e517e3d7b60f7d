// The program's side of the seam: a checked call is handed to the gateway
// module, loaded from the program's own library folder on first use.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zelto_util/system_error.hpp>

#include "gateway_call.hpp"
#include "gateway_module_abi.hpp"

namespace oru {

namespace {

// The module's path: next to the program as installed, ORU_MODULE_DIR being
// the library folder relative to the program's folder. Found from where the
// program really is, never from the environment.
Result<std::string> module_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) {
    return tl::make_unexpected(
        runtime(fmt::format("cannot find the program's own file: {}", zelto_util::os_error_text(errno))));
  }
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  // The program's path is a real one (no links), so ".." can be taken away by hand.
  std::string_view relative = ORU_MODULE_DIR;
  while (relative.starts_with("../")) {
    dir.resize(std::min(dir.size(), dir.rfind('/')));  // above "/" is "/"
    relative.remove_prefix(3);
  }
  return fmt::format("{}/{}/{}", dir, relative, GATEWAY_MODULE_FILE);
}

Result<const ZeltoOruGatewayModule*> load_module() {
  auto path = module_path();
  if (!path) {
    return tl::make_unexpected(path.error());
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
  using Entry = const ZeltoOruGatewayModule* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, GATEWAY_MODULE_ENTRY));
  const ZeltoOruGatewayModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr) {
    return tl::make_unexpected(runtime(fmt::format("{} is not a gateway module of this program", *path)));
  }
  if (std::strcmp(module->version, ORU_VERSION) != 0) {
    return tl::make_unexpected(
        runtime(fmt::format("the gateway module {} belongs to zelto-oru {}, not to this zelto-oru {}", *path,
                            module->version, ORU_VERSION)));
  }
  // It stays loaded for the life of the process.
  return module;
}

}  // namespace

asio::awaitable<Outcome> perform(GatewayCall call) {
  auto module = load_module();
  if (!module) {
    co_return tl::make_unexpected(module.error());
  }
  std::vector<const char*> argv;
  argv.reserve(call.command_line.size() + 1);
  for (const std::string& word : call.command_line) {
    argv.push_back(word.c_str());
  }
  argv.push_back(nullptr);
  const int status = (*module)->run(static_cast<int>(call.command_line.size()), argv.data());
  if (status != 0) {
    co_return tl::make_unexpected(Fail{Fail::Reported{status}});
  }
  co_return Outcome{};
}

}  // namespace oru
