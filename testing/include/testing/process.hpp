#pragma once
// Runs a program as a child process with a chosen environment and standard
// input, and collects its exit status and both output streams whole.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

enum class Stdin { Bytes, DevNull, Terminal };

struct ProcessSpec {
  std::vector<std::string> argv;           // argv[0] is the program's path
  std::map<std::string, std::string> env;  // the whole environment; nothing is inherited
  Stdin stdin_kind = Stdin::DevNull;
  std::string stdin_bytes;  // written when stdin_kind is Bytes, then closed
  std::optional<std::string> cwd;
  int timeout_seconds = 120;     // the child is killed past this
  bool stderr_terminal = false;  // stderr is a pseudo-terminal in raw mode; its bytes still go to `err`
  bool stdout_terminal = false;  // the same for stdout and `out`
  int open_files_limit = 0;      // when above 0, the child may hold no more descriptors than this
  // The size those terminals tell (TIOCGWINSZ): cells, then pixels (0: untold).
  unsigned short rows = 24, columns = 80, width_pixels = 0, height_pixels = 0;
  // Called with the child's pid and its stderr so far once it started, after
  // each read of its output, and whenever `watch_fd` is readable (the callback
  // reads it): lets a test act at a moment the child shows, e.g. signal it.
  std::function<void(int pid, const std::string& err)> on_event;
  int watch_fd = -1;
};

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child died by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  long max_rss_kib = 0;  // the child's peak resident memory (ru_maxrss)
  std::string out;
  std::string err;
};

ProcessResult run_process(const ProcessSpec& spec);

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, replacing it, with the given permission bits.
void write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string read_file(const std::string& path);

}  // namespace testing_support
