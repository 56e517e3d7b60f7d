// Interrupts in the middle of a command: the progress line is erased, the
// gallery holds no temporary file under any name (even after SIGKILL), and the
// process ends by the signal it got, so a shell sees 128 + its number.
#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <set>
#include <string>

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::ERASE;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;
using namespace std::chrono_literals;

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

class Interrupts : public ::testing::Test {
 protected:
  Interrupts() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
  }
  FakeGateway gateway;
  Sandbox sandbox;
};

TEST_F(Interrupts, ASignalErasesTheProgressLineAndEndsTheProcessByIt) {
  sandbox.set_stderr_terminal(true);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Answer held = Answer::json(200, "{}");
    held.delay = 60s;  // cut short when the process dies
    gateway.push(held);
    bool sent = false;
    const auto r = sandbox.run_watched({"chat", "hi"}, [&](int pid, const std::string& err) {
      if (!sent && err.find("elapsed") != std::string::npos) {
        ::kill(pid, signal_number);
        sent = true;
      }
    });
    EXPECT_TRUE(sent) << r.err;
    EXPECT_EQ(r.signal, signal_number) << r.err;
    // The frame is followed by its erasure; the shell's prompt starts on a clean line.
    EXPECT_TRUE(r.err.starts_with(ERASE)) << r.err;
    EXPECT_TRUE(r.err.ends_with(ERASE)) << r.err;
  }
}

TEST_F(Interrupts, NoTemporaryFileOutlivesASignalDuringASave) {
  std::filesystem::create_directories(sandbox.gallery());
  const std::string image(std::size_t{8} << 20, 'i');
  const std::string encoded = zelto_util::base64::encode(image);
  std::string body = R"({"images":[)";
  for (int i = 0; i < 4; ++i) {
    body += fmt::format(R"({}{{"base64":"{}","format":"png","index":{}}})", i ? "," : "", encoded, i);
  }
  body += "]}";
  for (const int signal_number : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    gateway.push(Answer::json(200, body));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, sandbox.gallery().c_str(), IN_CREATE), 0);
    bool sent = false;
    // Signalled at the first name that appears in the gallery while the save goes on.
    const auto r = sandbox.run_watched(
        {"image", "a duck"},
        [&](int pid, const std::string&) {
          char events[4096];
          if (::read(watch, events, sizeof events) > 0 && !sent) {
            ::kill(pid, signal_number);
            sent = true;
          }
        },
        watch);
    ::close(watch);
    EXPECT_TRUE(sent);
    EXPECT_EQ(r.signal, signal_number) << r.err;
    for (const std::string& name : names_in(sandbox.gallery())) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(name.starts_with("oru-image-"));
      EXPECT_EQ(testing_support::read_file(sandbox.gallery() + "/" + name), image) << "a partial file";
      std::filesystem::remove(sandbox.gallery() + "/" + name);
    }
  }
}

}  // namespace
