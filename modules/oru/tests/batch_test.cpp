// The batch recipes of docs/batch.md (docs/examples/batch-*), run as written
// by the real engines: GNU parallel (locally, and over ssh through a real sshd
// on 127.0.0.1), xargs -P and a Slurm task script, against one fake gateway
// that lives across every run, honours idempotency keys and counts what it
// charges. A batch that fails or dies part-way is finished by running it
// again, and every prompt is paid for exactly once.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <testing/process.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using oru_test::TINY_PNG;
using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::ProcessResult;
using testing_support::ProcessSpec;
using testing_support::RecordedRequest;
using testing_support::TempDir;

constexpr const char* KEY = "sk-oru-batch-test-0d6f1c";

bool installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

ProcessResult run_argv(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return run_process(spec);
}

// The prompt of an image request's body, as the program writes it.
std::string prompt_of(const std::string& body) {
  static const std::regex PROMPT(R"re("prompt":"([^"]*)")re");
  std::smatch match;
  return std::regex_search(body, match, PROMPT) ? match[1].str() : body;
}

// Every process whose parent is `pid`, and theirs, from /proc.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
      children.emplace(parent, std::stoi(name));
    }
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(next);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

// The whole batch dies at once, as in a power cut or the OOM killer: the
// engine is stopped first, so that it starts nothing new, then every process
// under it and itself get SIGKILL.
void kill_batch(pid_t engine) {
  ::kill(engine, SIGSTOP);
  for (const pid_t pid : descendants_of(engine)) {
    ::kill(pid, SIGKILL);
  }
  ::kill(engine, SIGKILL);
}

// One gateway for a whole batch and its re-runs: each prompt's first answer
// is an image, kept under its idempotency key; the prompts in `failing` get a
// 503 (which the program retries once) and then a 500 on their first run.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.honour_idempotency_keys();
    gateway.set_responder([this](const RecordedRequest& request) {
      const std::string prompt = prompt_of(request.body);
      const int attempt = ++attempts[prompt];
      if (failing.count(prompt) != 0 && attempt == 1) {
        return Answer::json(503, R"({"error":{"message":"busy","code":"overloaded"}})");
      }
      if (failing.count(prompt) != 0 && attempt == 2) {
        return Answer::json(500, R"({"error":{"message":"upstream failed","code":"upstream"}})");
      }
      ++charges[prompt];
      return Answer::json(200, fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}]}})",
                                           zelto_util::base64::encode(TINY_PNG)));
    });
    fs::create_directories(home());
  }

  std::string home() const { return dir.path() + "/home"; }
  std::string folder() const { return dir.path() + "/shots"; }

  // `count` prompts, one a line, in PROMPTS.txt; "prompt N" on line N.
  std::string write_prompts(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      text += fmt::format("prompt {}\n", i);
    }
    const std::string path = dir.path() + "/prompts.txt";
    testing_support::write_file(path, text);
    return path;
  }

  std::map<std::string, std::string> environment() const {
    return {{"PATH", fs::path(ORU_BINARY).parent_path().native() + ":/usr/bin:/bin"},
            {"HOME", home()},
            {"ORU_API_KEY", KEY},
            {"ORU_BASE_URL", gateway.url()},
            {"LC_ALL", "C.UTF-8"}};
  }

  // One of the recipes, with its arguments and `env` besides the usual.
  ProcessSpec recipe(const std::string& name, std::vector<std::string> args,
                     const std::map<std::string, std::string>& env = {}) const {
    ProcessSpec spec;
    spec.argv = {std::string(BATCH_EXAMPLES_DIR) + "/" + name};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = environment();
    for (const auto& [name, value] : env) {
      spec.env[name] = value;
    }
    spec.cwd = dir.path();
    return spec;
  }

  // The files saved in the batch's folder, by name.
  std::set<std::string> saved() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().extension() == ".png") {
        names.insert(entry.path().filename());
      }
    }
    return names;
  }

  static std::set<std::string> numbered(int count) {
    std::set<std::string> names;
    for (int i = 1; i <= count; ++i) {
      names.insert(fmt::format("{}.png", i));
    }
    return names;
  }

  // Every prompt paid for once, and every request of a prompt, first run,
  // retries and re-runs alike, under the one key of its line.
  void expect_each_paid_once(int count) {
    EXPECT_EQ(gateway.charged(), static_cast<std::size_t>(count));
    std::map<std::string, std::set<std::string>> keys;
    for (const RecordedRequest& request : gateway.requests()) {
      keys[prompt_of(request.body)].insert(request.header("Idempotency-Key").value_or(""));
    }
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
      const std::string prompt = fmt::format("prompt {}", i);
      EXPECT_EQ(charges[prompt], 1) << prompt;
      ASSERT_EQ(keys[prompt].size(), 1u) << prompt;
      EXPECT_TRUE(std::regex_match(*keys[prompt].begin(), std::regex(fmt::format("shots-{}-[0-9a-f]{{32}}", i))))
          << *keys[prompt].begin();
    }
  }

  TempDir dir;
  FakeGateway gateway;
  std::set<std::string> failing;
  // Under the gateway's lock.
  std::map<std::string, int> attempts;
  std::map<std::string, int> charges;
};

// The recipes run by GNU parallel.
class ParallelBatch : public Batch {
 protected:
  void SetUp() override {
    if (!installed("/usr/bin/parallel")) {
      ORU_NEEDS_COMPONENT("GNU parallel is not installed (Debian's parallel; scripts/deps test installs it)");
    }
    Batch::SetUp();
  }
};

// (a) Jobs that fail after the program's own retry end the first run with
// failures; the same command again finishes the batch.
TEST_F(ParallelBatch, ParallelResumesTheFailedJobs) {
  failing = {"prompt 4", "prompt 11", "prompt 19"};
  const std::string prompts = write_prompts(30);
  const ProcessResult first = run_process(recipe("batch-parallel", {prompts, folder()}));
  EXPECT_EQ(first.status, 3) << first.err;  // parallel's status: how many jobs failed
  EXPECT_EQ(saved().size(), 27u);
  EXPECT_NE(first.err.find("zelto-oru: oru: 500 upstream: upstream failed\n"), std::string::npos) << first.err;

  const ProcessResult again = run_process(recipe("batch-parallel", {prompts, folder()}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(saved(), numbered(30));
  expect_each_paid_once(30);
  EXPECT_EQ(gateway.request_count(), 36u) << "a failing prompt: a 503 and its retry, then the re-run";
}

// (b) The whole batch killed part-way, with four requests answered (and
// charged) but never read: the re-run gets those answers again unpaid.
TEST_F(ParallelBatch, ParallelKilledMidwayIsFinishedWithoutPayingTwice) {
  const std::string prompts = write_prompts(30);
  constexpr std::size_t ANSWERED = 10;
  gateway.hold_answers(ANSWERED);
  std::atomic<pid_t> engine{0};
  ProcessSpec killed = recipe("batch-parallel", {prompts, folder()});
  killed.on_event = [&](int pid, const std::string&) { engine = pid; };
  auto run = std::async(std::launch::async, [&] { return run_process(killed); });
  // With four jobs held, every earlier one has ended and is in the job log.
  ASSERT_TRUE(gateway.wait_for_requests(ANSWERED + 4, std::chrono::seconds(60)));
  kill_batch(engine);
  const ProcessResult dead = run.get();
  EXPECT_EQ(dead.signal, SIGKILL);
  EXPECT_EQ(gateway.charged(), ANSWERED + 4);
  EXPECT_EQ(saved().size(), ANSWERED);
  gateway.release_answers();

  const ProcessResult again = run_process(recipe("batch-parallel", {prompts, folder()}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(saved(), numbered(30));
  expect_each_paid_once(30);
  EXPECT_EQ(gateway.request_count(), 34u) << "the held four were sent once more, answered unpaid";
}

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// A real sshd on 127.0.0.1 for this user, with a throw-away host key and
// client key, that gives each session the environment a batch host would
// have: the program on PATH, its key and the gateway. Run as root, it needs
// /run/sshd, which it gets in a mount namespace of its own.
class Sshd {
 public:
  Sshd(const std::string& dir, const std::map<std::string, std::string>& session_env) : dir_(dir) {
    for (const char* key : {"host_key", "user_key"}) {
      const ProcessResult made =
          run_argv({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir + "/" + key});
      if (made.status != 0) {
        throw std::runtime_error("ssh-keygen: " + made.err);
      }
    }
    fs::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
    port_ = free_port();
    std::string environment;
    for (const auto& [name, value] : session_env) {
      environment += fmt::format(" \"{}={}\"", name, value);
    }
    testing_support::write_file(dir + "/sshd_config", fmt::format(R"(ListenAddress 127.0.0.1
Port {0}
HostKey {1}/host_key
AuthorizedKeysFile {1}/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv{2}
)",
                                                                  port_, dir, environment));
    const std::string host_key = testing_support::read_file(dir + "/host_key.pub");
    testing_support::write_file(dir + "/known_hosts", fmt::format("[127.0.0.1]:{} {}", port_, host_key));
    testing_support::write_file(dir + "/ssh_config", fmt::format(R"(Host oru-node
  HostName 127.0.0.1
  Port {0}
  User {2}
  IdentityFile {1}/user_key
  IdentitiesOnly yes
  UserKnownHostsFile {1}/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
)",
                                                                 port_, dir, user_name()));
    ProcessSpec spec;
    const std::string sshd = "/usr/sbin/sshd -D -e -f " + dir + "/sshd_config";
    if (::geteuid() == 0) {
      spec.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                   "mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec " + sshd};
    } else {
      spec.argv = {"/bin/sh", "-c", "exec " + sshd};
    }
    spec.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    spec.timeout_seconds = 300;
    std::promise<bool> listening;
    auto ready = listening.get_future();
    spec.on_event = [this, &listening, said = false](int pid, const std::string& err) mutable {
      pid_ = pid;
      if (!said && err.find("Server listening on 127.0.0.1") != std::string::npos) {
        said = true;
        listening.set_value(true);
      }
    };
    server_ = std::async(std::launch::async, [spec] { return run_process(spec); });
    if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      stop();
      throw std::runtime_error("sshd did not start listening: " + server_.get().err);
    }
  }
  ~Sshd() { stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // What tells ssh (and so GNU parallel) how to reach the host "oru-node".
  std::string ssh_command() const { return "ssh -F " + dir_ + "/ssh_config"; }

 private:
  static std::string user_name() {
    const ProcessResult who = run_argv({"/usr/bin/id", "-un"});
    return who.out.substr(0, who.out.find('\n'));
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      pid_ = 0;
    }
    if (server_.valid()) {
      server_.wait();
    }
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  std::atomic<int> pid_{0};
  std::future<ProcessResult> server_;
};

// (c) The same batch spread by GNU parallel over ssh to a second "host"
// (this machine through a real sshd), which sees the same folder.
TEST_F(ParallelBatch, ParallelOverSshResumesTheFailedJobs) {
  if (!installed("/usr/sbin/sshd") || !installed("/usr/bin/ssh")) {
    ORU_NEEDS_COMPONENT("sshd or ssh is missing (Debian's openssh-server and openssh-client)");
  }
  failing = {"prompt 2", "prompt 9"};
  const std::string prompts = write_prompts(12);
  fs::create_directories(dir.path() + "/ssh");
  std::map<std::string, std::string> session = environment();
  session.erase("LC_ALL");
  const Sshd sshd(dir.path() + "/ssh", session);
  const std::map<std::string, std::string> spread = {{"PARALLEL", "-S 2/oru-node"},
                                                     {"PARALLEL_SSH", sshd.ssh_command()}};
  const ProcessResult first = run_process(recipe("batch-parallel", {prompts, folder()}, spread));
  EXPECT_EQ(first.status, 2) << first.err;
  EXPECT_EQ(saved().size(), 10u);
  const ProcessResult again = run_process(recipe("batch-parallel", {prompts, folder()}, spread));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(saved(), numbered(12));
  expect_each_paid_once(12);
  // The jobs ran on the other host: the job log names it.
  EXPECT_NE(testing_support::read_file(folder() + "/joblog").find("\toru-node\t"), std::string::npos);
}

// xargs -P: the same, with the files as the record of what is done.
TEST_F(Batch, XargsRunAgainFinishesTheBatch) {
  failing = {"prompt 2", "prompt 7"};
  const std::string prompts = write_prompts(8);
  const ProcessResult first = run_process(recipe("batch-xargs", {prompts, folder()}));
  EXPECT_EQ(first.status, 123) << first.err;
  EXPECT_EQ(saved().size(), 6u);
  const ProcessResult again = run_process(recipe("batch-xargs", {prompts, folder()}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(saved(), numbered(8));
  expect_each_paid_once(8);
}

// A Slurm node runs the job script with the task's number; a task that
// failed is submitted again, and a task whose file is there sends nothing.
TEST_F(Batch, SlurmTasksPickTheirLine) {
  failing = {"prompt 3"};
  const std::string prompts = write_prompts(5);
  const auto task = [&](int n) {
    return run_process(recipe("batch-slurm", {prompts, folder()}, {{"SLURM_ARRAY_TASK_ID", std::to_string(n)}}));
  };
  for (int n = 1; n <= 5; ++n) {
    const ProcessResult r = task(n);
    EXPECT_EQ(r.status, n == 3 ? 1 : 0) << n << ": " << r.err;
  }
  EXPECT_EQ(task(3).status, 0);
  const std::size_t requests = gateway.request_count();
  EXPECT_EQ(task(4).status, 0);
  EXPECT_EQ(gateway.request_count(), requests);
  EXPECT_EQ(saved(), numbered(5));
  expect_each_paid_once(5);

  const ProcessResult outside = run_process(recipe("batch-slurm", {prompts, folder()}));
  EXPECT_NE(outside.status, 0);
  EXPECT_NE(outside.err.find("not a task of a job array"), std::string::npos) << outside.err;
}

}  // namespace
