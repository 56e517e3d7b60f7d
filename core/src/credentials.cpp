#include <zelto_core/credentials.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <zelto_util/utf8.hpp>

extern char** environ;

namespace zelto_core::credentials {

namespace {

// The trimmed text when it is valid UTF-8 and not blank.
std::optional<std::string> usable_key(std::string_view raw) {
  const auto text = zelto_util::utf8::trimmed_text(raw);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> from_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : usable_key(value);
}

enum class Drained { Waiting, Closed, Failed };

// Appends what the pipe holds right now, without waiting: Closed once every
// writer is gone and the pipe is empty.
Drained drain(int fd, std::string& captured) {
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      captured.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return Drained::Closed;
    } else if (errno == EAGAIN) {
      return Drained::Waiting;
    } else if (errno != EINTR) {
      return Drained::Failed;
    }
  }
}

// Reads the child's output until the child itself has exited, then whatever
// is already in the pipe: a background process it left holding the pipe open
// cannot hold us. Sets `status` to the child's wait status.
std::optional<std::string> read_until_exit(int fd, pid_t pid, int& status) {
  std::string captured;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  Drained pipe = Drained::Waiting;
  while (pipe == Drained::Waiting) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {exited, POLLIN, 0}};
    // Without a pidfd (before Linux 5.3), the child is looked at every 20 ms.
    if (poll(watched, 2, exited >= 0 ? -1 : 20) < 0 && errno != EINTR) {
      pipe = Drained::Failed;
      break;
    }
    pipe = drain(fd, captured);
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      if (pipe == Drained::Waiting) {
        pipe = drain(fd, captured);
      }
      if (exited >= 0) {
        close(exited);
      }
      return pipe == Drained::Failed ? std::nullopt : std::optional<std::string>(std::move(captured));
    }
    if (waited < 0 && errno != EINTR) {
      pipe = Drained::Failed;
    }
  }
  if (exited >= 0) {
    close(exited);
  }
  // The pipe closed first (or failed): the child is ours to wait for, unbounded.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return pipe == Drained::Failed ? std::nullopt : std::optional<std::string>(std::move(captured));
}

// Runs `secrets get ORU_API_KEY` with stdin and stderr on /dev/null, capturing its stdout.
std::optional<std::string> from_secrets_command() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child must not inherit our ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  char program[] = "secrets";
  char get[] = "get";
  char name[] = "ORU_API_KEY";
  char* argv[] = {program, get, name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }

  int status = 0;
  auto captured = read_until_exit(out[0], pid, status);
  close(out[0]);
  if (!captured) {
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return usable_key(*captured);
}

}  // namespace

std::string to_string(const GatewayError& error) {
  struct Render {
    std::string operator()(const GatewayError::MissingKey&) const {
      return "no gateway API key found: set ORU_API_KEY or KELTRAM_API_KEY, or store one with "
             "`secrets set ORU_API_KEY`";
    }
  };
  return std::visit(Render{}, error.value);
}

tl::expected<GatewayAuth, GatewayError> GatewayAuth::resolve() {
  for (const char* name : {"ORU_API_KEY", "KELTRAM_API_KEY"}) {
    if (auto key = from_env(name)) {
      return GatewayAuth{std::move(*key)};
    }
  }
  if (auto key = from_secrets_command()) {
    return GatewayAuth{std::move(*key)};
  }
  return tl::make_unexpected(GatewayError{GatewayError::MissingKey{}});
}

}  // namespace zelto_core::credentials
