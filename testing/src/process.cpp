/*
 * Runs a child process with its standard streams wired to pipes, /dev/null or pseudo-terminals,
 * and gathers what it prints until both outputs end or a deadline passes. Descriptors, arguments
 * and environment are prepared first, then fork splits the path: the child rewires descriptors 0
 * to 2 and execs, while the parent drops the child's ends, polls, and finally reaps. Helpers
 * beside it provide a self-deleting temporary directory and whole-file reads and writes.
 */
#include <testing/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// Reads errno, so it must run straight after the failed call, before another library call can
// overwrite the value.
void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec matters for the child: if it kept a copy of the write end of its own stdin, it
  // would never see end of input.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  int pty_master = -1, pty_slave = -1;
  if (spec.stdin_kind == Stdin::Bytes && pipe2(in_pipe, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  if (spec.stdin_kind == Stdin::Terminal && openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) {
    fail("openpty");
  }
  // Raw mode: the terminal passes the child's bytes through untranslated (no "\n" to "\r\n").
  const auto as_terminal = [&spec](int(&ends)[2]) {
    int master = -1, slave = -1;
    termios mode{};
    winsize size{spec.rows, spec.columns, spec.width_pixels, spec.height_pixels};
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0 || tcgetattr(slave, &mode) != 0) {
      fail("openpty");
    }
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    // openpty takes no close-on-exec flag, so it is set afterwards.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The pty replaces the pipe in place, master at the parent's index 0 and slave at the child's
    // index 1, so later code treats both kinds alike.
    close(ends[0]);
    close(ends[1]);
    ends[0] = master;
    ends[1] = slave;
  };
  if (spec.stderr_terminal) {
    as_terminal(err_pipe);
  }
  if (spec.stdout_terminal) {
    as_terminal(out_pipe);
  }

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : spec.env) {
    env_strings.push_back(k + "=" + v);
  }
  std::vector<char*> envp, argv;
  // Pointers are taken once env_strings is complete; a later push_back could reallocate it and
  // leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Everything that allocates is done by now, because after fork in a threaded process the child
  // may not rely on the heap lock being free.
  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    int in_fd = -1;
    switch (spec.stdin_kind) {
      case Stdin::Bytes:
        in_fd = in_pipe[0];
        break;
      case Stdin::DevNull:
        in_fd = open("/dev/null", O_RDONLY);
        break;
      case Stdin::Terminal:
        in_fd = pty_slave;
        break;
    }
    // Copies made by dup2 do not inherit close-on-exec, so these three survive execve.
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (pty_master >= 0) close(pty_master);
    // The directory changes before execve, so a relative argv[0] resolves against spec.cwd. Setup
    // failures exit with 127, as a failed execve does; _exit avoids running the parent's exit
    // handlers in the copy.
    if (spec.cwd && chdir(spec.cwd->c_str()) != 0) _exit(127);
    if (spec.open_files_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(spec.open_files_limit), static_cast<rlim_t>(spec.open_files_limit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    // An ignored signal stays ignored across execve, so the default is restored here.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, reading the outputs would never report the end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (pty_slave >= 0) close(pty_slave);

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (in_fd >= 0) {
    // A blocking write of large input could deadlock: the parent stuck on a full stdin pipe, the
    // child stuck on an output pipe nobody drains.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (spec.stdin_bytes.empty()) {
      close(in_fd);
      in_fd = -1;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(spec.timeout_seconds);
  bool watching = spec.on_event && spec.watch_fd >= 0;
  if (spec.on_event) {
    spec.on_event(pid, result.err);
  }
  // Counts stdout and stderr; pending input or a watched descriptor does not keep the loop going.
  int fds_open = 2;
  bool out_open = true, err_open = true;
  char buf[65536];
  // A terminal master stays open while the child runs; closing it early would hang the child up.
  while (fds_open > 0) {
    pollfd fds[4];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (watching) fds[n++] = {spec.watch_fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    // Waits at most a second per pass, which also keeps the value within int: with 2500 ms left it
    // polls for 1000, then recomputes.
    if (poll(fds, n, static_cast<int>(std::min<long long>(left, 1000))) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (watching && fds[i].fd == spec.watch_fd) {
        // A hangup or error without data would make poll return at once on each pass, so watching
        // ends. Readable data is left for on_event to consume.
        if ((fds[i].revents & POLLIN) == 0) {
          watching = false;
        } else {
          spec.on_event(pid, result.err);
        }
        continue;
      }
      if (fds[i].fd == in_fd) {
        // Writes may be partial: if 65536 of 100000 bytes go through, the next pass resumes at
        // that offset with 34464 left.
        const ssize_t w = write(in_fd, spec.stdin_bytes.data() + written, spec.stdin_bytes.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = spec.stdin_bytes.size();
        if (written == spec.stdin_bytes.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        if (spec.on_event) {
          spec.on_event(pid, result.err);
        }
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        // Reading a terminal master on Linux fails with EIO once the slave side is closed, so that
        // error counts as a normal end.
        if (fds[i].fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
        --fds_open;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  struct rusage usage {};
  // wait4 is used because it also returns the child's resource usage; Linux gives ru_maxrss in
  // KiB.
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (pty_master >= 0) close(pty_master);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "oru-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    fail("mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the iterator steps into the folder, which it could not list
    // otherwise. Symlinks are skipped because chmod would follow them to their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

// The inner block closes the stream before chmod, which sets the mode regardless of the umask, on
// an existing file too.
void write_file(const std::string& path, const std::string& bytes, unsigned mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
      fail("write_file");
    }
  }
  chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace testing_support
