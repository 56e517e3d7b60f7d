// The README's demo, step by step: the real devgateway and the real zelto-oru,
// checked down to the bytes of the files they leave behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;

namespace {

// The demo gateway as a child process on a port it picks.
class DemoGateway {
 public:
  DemoGateway() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(DEVGATEWAY_BINARY, DEVGATEWAY_BINARY, "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // It prints "port N" once it listens.
    std::string line;
    char c = 0;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 30'000) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    if (line.starts_with("port ")) {
      port_ = line.substr(5);
    }
  }
  ~DemoGateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  DemoGateway(const DemoGateway&) = delete;
  DemoGateway& operator=(const DemoGateway&) = delete;

  // Empty when it never said where it listens.
  const std::string& port() const { return port_; }

  // Stops it as the demo does; its exit status, or -1 when a signal ended it.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_;
};

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The dimensions in a PNG's header chunk, which must come first.
Size png_size(const std::string& png) {
  EXPECT_GE(png.size(), 33u);
  if (png.size() < 33) {
    return {};
  }
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(big_endian(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {big_endian(png, 16), big_endian(png, 20)};
}

// The one saved path a command printed, without its line feed.
std::string saved_path(const RunResult& r, std::string_view extension) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(fmt::format(".{}\n", extension))) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
}

}  // namespace

TEST(Demo, ImageSpeechChatGalleryAndEditAgainstTheDemoGateway) {
  DemoGateway gateway;
  ASSERT_FALSE(gateway.port().empty()) << "devgateway did not say its port";
  Sandbox sandbox;
  sandbox.set_key("sk-demo-local-gateway");
  sandbox.set_base_url(fmt::format("http://127.0.0.1:{}", gateway.port()));

  const std::string image = saved_path(sandbox.run({"image", "a duck"}), "png");
  ASSERT_TRUE(image.starts_with(sandbox.gallery() + "/oru-image-")) << image;
  const std::string png = testing_support::read_file(image);
  EXPECT_EQ(png_size(png), (Size{256, 256}));

  const std::string speech = saved_path(sandbox.run({"tts", "hello"}), "wav");
  ASSERT_TRUE(speech.starts_with(sandbox.gallery() + "/oru-speech-")) << speech;
  const std::string wav = testing_support::read_file(speech);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(little_endian(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(wav.substr(12, 4), "fmt ");

  const RunResult chat = sandbox.run({"chat", "hello"});
  EXPECT_EQ(chat.status, 0);
  EXPECT_EQ(chat.out, "You said: \"hello\" (1 word)\n");
  EXPECT_EQ(chat.err, "");

  const RunResult gallery = sandbox.run({"gallery"});
  EXPECT_EQ(gallery.status, 0);
  EXPECT_EQ(gallery.out, fmt::format("{}\n{}\n", speech, image));
  EXPECT_EQ(gallery.err, "");

  // The demo gateway edits by inverting colours: same size, other pixels.
  const std::string edited = saved_path(sandbox.run({"media", "edit", image, "make it blue"}), "png");
  ASSERT_TRUE(edited.starts_with(sandbox.gallery() + "/oru-edit-")) << edited;
  const std::string edited_png = testing_support::read_file(edited);
  EXPECT_EQ(png_size(edited_png), (Size{256, 256}));
  EXPECT_NE(edited_png, png);

  EXPECT_EQ(gateway.stop(), 0);
}

// The README's tour, offline: the format an extension asks for, an edit of that
// file, every image of a count, and a stored key that is not the demo's.
TEST(Demo, TheReadmeTourWorksAgainstTheDemoGateway) {
  DemoGateway gateway;
  ASSERT_FALSE(gateway.port().empty()) << "devgateway did not say its port";
  Sandbox sandbox;
  sandbox.set_key("sk-demo-local-gateway");
  sandbox.set_base_url(fmt::format("http://127.0.0.1:{}", gateway.port()));

  const struct {
    std::string name;
    std::string magic;
    std::string edited;  // the extension of the edit's file: the gateway's format word
  } files[] = {
      {"fox.jpg", "\xff\xd8\xff", "jpeg"},
      {"fox.webp", "RIFF", "webp"},
      {"fox.png", "\x89PNG", "png"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const RunResult made = sandbox.run({"image", "a fox", "-o", file.name});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");  // no note: the bytes are what the name says
    EXPECT_TRUE(testing_support::read_file(sandbox.root() + "/" + file.name).starts_with(file.magic));

    const std::string edited = saved_path(sandbox.run({"media", "edit", file.name, "make it blue"}), file.edited);
    EXPECT_TRUE(testing_support::read_file(edited).starts_with(file.magic)) << edited;
  }

  // Five asked, five saved; a terminal is told why none is drawn.
  sandbox.set_stdout_terminal(true);
  sandbox.set_env("TERM", "xterm-256color");
  const RunResult five = sandbox.run({"image", "five foxes", "--count", "5", "--out-dir", "shots"});
  ASSERT_EQ(five.status, 0) << five.err;
  EXPECT_EQ(std::count(five.out.begin(), five.out.end(), '\n'), 5) << five.out;
  EXPECT_NE(five.err.find("5 images are more than auto draws"), std::string::npos) << five.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.root() + "/shots"),
                          std::filesystem::directory_iterator()),
            5);
  sandbox.set_stdout_terminal(false);

  // A key that is not the demo's is refused as the real gateway refuses it.
  sandbox.set_key("sk-oru-some-real-key-0e4b7c1d9a2f5e8b3c6d");
  const RunResult refused = sandbox.run({"chat", "hello"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("zelto-oru: oru: 401 invalid_api_key: the API key is not valid (request_id=dev-"))
      << refused.err;

  EXPECT_EQ(gateway.stop(), 0);
}
