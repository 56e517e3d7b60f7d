#pragma once
// Runs the real zelto-oru binary in a sandbox: a temporary HOME, a PATH that
// holds only the test's own programs, and an environment the test chooses.
// Every run is checked for leaks of the API keys the sandbox knows.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <testing/process.hpp>

// ORU_TEST_UNDER_ASAN: built with AddressSanitizer, which g++ tells by
// __SANITIZE_ADDRESS__ and clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORU_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORU_TEST_UNDER_ASAN 1
#endif
#endif

namespace oru_test {

using testing_support::Stdin;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the program's own peak resident memory
};

// Long enough that finding it in any output cannot be a coincidence.
inline constexpr const char* TEST_KEY = "sk-oru-test-5f0c2a9e71d84b36a0e9c4d7b2f1e863";

class Sandbox {
 public:
  Sandbox();

  const std::string& root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string gallery() const { return home() + "/Pictures/generated"; }
  std::string bin() const { return root() + "/bin"; }

  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);
  // Sets ORU_API_KEY to TEST_KEY (or `key`); every run then checks that the key never shows.
  void set_key(const std::string& key = TEST_KEY);
  // Points the program at a local gateway.
  void set_base_url(const std::string& url) { set_env("ORU_BASE_URL", url); }
  // Installs an executable `secrets` on the sandbox PATH with this shell body.
  void set_secrets_script(const std::string& body);
  // Registers a secret that must never appear on stdout or stderr.
  void add_secret(const std::string& secret) { secrets_.push_back(secret); }
  // Gives later runs a pseudo-terminal as standard error (captured in `err` all the same).
  void set_stderr_terminal(bool on) { stderr_terminal_ = on; }
  // The same for standard output (captured in `out`).
  void set_stdout_terminal(bool on) { stdout_terminal_ = on; }
  // Later runs may hold at most this many open descriptors (0: the inherited limit).
  void set_open_files_limit(int limit) { open_files_limit_ = limit; }
  // The size those terminals tell: cells, then pixels (0: untold).
  void set_terminal_size(unsigned short rows, unsigned short columns, unsigned short width_pixels = 0,
                         unsigned short height_pixels = 0) {
    size_ = {rows, columns, width_pixels, height_pixels};
  }
  // Later runs start this file instead of the built program (a copy laid out elsewhere).
  void set_program(const std::string& path) { program_ = path; }

  RunResult run(const std::vector<std::string>& args, Stdin stdin_kind = Stdin::DevNull, const std::string& input = "");
  // Runs with `on_event` called as the child shows progress (see ProcessSpec),
  // and returns the whole result: a test that signals the child expects its death.
  testing_support::ProcessResult run_watched(const std::vector<std::string>& args,
                                             std::function<void(int pid, const std::string& err)> on_event,
                                             int watch_fd = -1);

 private:
  testing_support::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> secrets_;
  bool stderr_terminal_ = false;
  bool stdout_terminal_ = false;
  int open_files_limit_ = 0;
  struct {
    unsigned short rows = 24, columns = 80, width_pixels = 0, height_pixels = 0;
  } size_;
  std::string program_ = ORU_BINARY;
};

// The program's help text, byte for byte.
std::string expected_help();

// The signature and header chunk of a one-pixel PNG: what the program takes for one.
inline const std::string TINY_PNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);

// What erases the progress line on a terminal.
inline constexpr std::string_view ERASE = "\r\x1b[K";

// Each item and a newline after it, as the program prints paths.
std::string lines(const std::vector<std::string>& items);

// Whether the tests run under CI (CI set to anything but empty, 0 or false, as
// .ci/run sets it).
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

}  // namespace oru_test

// For a component that the test cannot run without (a terminal, a proxy, a
// browser, the keyring, a media tool): skips the test with MESSAGE, which names
// the Debian package, or fails it under CI, where a skip would let a missing
// package pass unseen.
#define ORU_NEEDS_COMPONENT(message)                                             \
  do {                                                                           \
    if (::oru_test::under_ci()) {                                                \
      GTEST_FAIL() << message << " (CI is set: a missing component fails here)"; \
    }                                                                            \
    GTEST_SKIP() << message;                                                     \
  } while (false)
