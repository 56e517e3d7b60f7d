// Media in bounded memory: the real program run in a control group limited to
// 64 MiB, the way a small container runs it, saves a 1 GiB video answer and
// sends a 512 MiB picture for editing and a 510 MiB text to ask about, byte
// for byte. The answer is made by
// the fake gateway as it is sent and the request kept only as its digest, so
// the test holds neither.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <testing/fake_gateway.hpp>
#include <zelto_util/base64.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/json_string.hpp>

#include "harness.hpp"

namespace {

using testing_support::Answer;
using testing_support::FakeGateway;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t LIMIT = 64 * MIB;
// File bytes made per step: a multiple of 3 (whole Base64 groups) and of 8 (whole words).
constexpr std::size_t STEP = 3 * MIB;

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body's SHA-256 as the gateway reports it.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += fmt::format("{:02x}", digest[i]);
    }
    return text;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A control group of its own under this process's, limited to LIMIT with no
// swap: cgroup v1's memory controller or v2's memory.max, whichever works.
class MemoryGroup {
 public:
  // Null, with `why` set, where neither can be made.
  static std::optional<MemoryGroup> make(std::string& why) {
    const std::string name = fmt::format("oru-memory-test-{}", ::getpid());
    std::string own_v1 = "/";
    std::string own_v2 = "/";
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (controllers == "memory") {
        own_v1 = line.substr(second + 1);
      } else if (line.starts_with("0::")) {
        own_v2 = line.substr(3);
      }
    }
    for (const std::string& parent :
         {"/sys/fs/cgroup/memory" + own_v1, std::string("/sys/fs/cgroup/memory"), "/sys/fs/cgroup" + own_v2}) {
      const bool v2 = !parent.starts_with("/sys/fs/cgroup/memory");
      const std::string dir = parent + (parent.ends_with("/") ? "" : "/") + name;
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why += fmt::format("{}: {}; ", dir, std::strerror(errno));
        continue;
      }
      MemoryGroup group(dir, v2);
      const std::string limit = std::to_string(LIMIT);
      const bool limited =
          v2 ? write_text(dir + "/memory.max", limit) && (write_text(dir + "/memory.swap.max", "0") || true)
             : write_text(dir + "/memory.limit_in_bytes", limit) &&
                   (write_text(dir + "/memory.memsw.limit_in_bytes", limit) || true);
      if (limited && read_text(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes")).starts_with(limit)) {
        return group;
      }
      why += fmt::format("{}: no memory limit could be set; ", dir);
    }
    return std::nullopt;
  }

  MemoryGroup(MemoryGroup&& other) noexcept : dir_(std::exchange(other.dir_, {})), v2_(other.v2_) {}
  MemoryGroup& operator=(MemoryGroup&& other) noexcept {
    std::swap(dir_, other.dir_);
    v2_ = other.v2_;
    return *this;
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;
  ~MemoryGroup() {
    if (!dir_.empty()) {
      ::rmdir(dir_.c_str());
    }
  }

  // A program that joins the group, then becomes the real one.
  std::string wrapper(const std::string& folder) const {
    const std::string path = folder + "/in-memory-group";
    write_text(path,
               fmt::format("#!/bin/sh\necho $$ > {}/cgroup.procs || exit 125\nexec {} \"$@\"\n", dir_, ORU_BINARY));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The most the group held at once, as the control group measures it (v2
  // kernels older than 5.19 tell no peak: 0).
  std::uint64_t peak() const {
    const std::string text = read_text(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return text.empty() ? 0 : std::stoull(text);
  }

 private:
  MemoryGroup(std::string dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
  std::string dir_;
  bool v2_ = false;
};

// The bytes of a made-up medium, from any multiple of 8 on: one word of
// splitmix64 per 8 bytes, so nothing compresses and every byte is checked.
void fill_medium(std::uint64_t at, char* out, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (at + i) / 8 + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min<std::size_t>(8, size - i));
  }
}

// Whether the file at `path` holds exactly the medium of `size` bytes.
::testing::AssertionResult holds_medium(const std::string& path, std::uint64_t size, std::uint64_t from = 0) {
  const zelto_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return ::testing::AssertionFailure() << "cannot open " << path;
  }
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return ::testing::AssertionFailure() << path << " holds " << st.st_size << " bytes, not " << size;
  }
  std::string got(STEP, '\0');
  std::string want(STEP, '\0');
  for (std::uint64_t at = from; at < size;) {
    const ssize_t n = ::pread(fd.get(), got.data(), std::min<std::uint64_t>(STEP, size - at), static_cast<off_t>(at));
    if (n <= 0) {
      return ::testing::AssertionFailure() << "cannot read " << path << " at " << at;
    }
    fill_medium(at, want.data(), static_cast<std::size_t>(n));
    if (std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)) != 0) {
      return ::testing::AssertionFailure() << path << " differs within bytes " << at << "–" << at + n;
    }
    at += static_cast<std::uint64_t>(n);
  }
  return ::testing::AssertionSuccess();
}

// A folder on a file system that keeps its pages on disk (a tmpfs keeps them
// in memory, which the limit would count), emptied when the test ends.
class DiskFolder {
 public:
  DiskFolder() : path_(fmt::format("{}/memory-test-{}", ORU_MEMORY_SCRATCH, ::getpid())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~DiskFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  bool on_tmpfs() const {
    struct statfs fs {};
    return ::statfs(path_.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
  }

 private:
  std::string path_;
};

class MemoryLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    group_ = MemoryGroup::make(why);
    if (!group_) {
      GTEST_SKIP() << "no memory-limited control group can be made here (run as root on cgroup v1 or v2): " << why;
    }
    if (scratch_.on_tmpfs()) {
      GTEST_SKIP() << ORU_MEMORY_SCRATCH << " is a tmpfs, whose pages the limit counts";
    }
    sandbox_.set_key();
    sandbox_.set_base_url(gateway_.url());
    sandbox_.set_program(group_->wrapper(scratch_.path()));
  }

  FakeGateway gateway_;
  oru_test::Sandbox sandbox_;
  DiskFolder scratch_;
  std::optional<MemoryGroup> group_;
};

TEST_F(MemoryLimit, AOneGibVideoAnswerIsSavedByteExactInside64Mib) {
  constexpr std::uint64_t VIDEO = 1024 * MIB;
  const std::string head = R"({"videos":[{"base64":")";
  const std::string tail = fmt::format(R"(","format":"mp4","size_bytes":{},"index":0}}],"model":"v"}})", VIDEO);
  Answer answer;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.generated_size = head.size() + zelto_util::base64::encoded_size(VIDEO) + tail.size();
  answer.generate = [&head, &tail, at = std::uint64_t{0}, started = false,
                     bytes = std::string(STEP, '\0')](std::string& piece) mutable {
    if (!started) {
      started = true;
      piece = head;
      return;
    }
    if (at == VIDEO) {
      piece = tail;
      return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(STEP, VIDEO - at));
    fill_medium(at, bytes.data(), n);
    piece = zelto_util::base64::encode(std::string_view(bytes.data(), n));
    at += n;
  };
  gateway_.push(std::move(answer));

  const std::string out = scratch_.path() + "/out";
  const auto result = sandbox_.run({"media", "new", "waves", "--kind", "video", "--out-dir", out});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(result.out.starts_with(out + "/oru-video-") && result.out.ends_with("-0.mp4\n")) << result.out;
  EXPECT_LE(group_->peak(), LIMIT);
  EXPECT_TRUE(holds_medium(result.out.substr(0, result.out.size() - 1), VIDEO));
}

TEST_F(MemoryLimit, A512MibPictureIsSentForEditingByteExactInside64Mib) {
  constexpr std::uint64_t PICTURE = 512 * MIB;
  // A PNG's first bytes, so that it routes as an image, then the made-up medium.
  const std::string file = scratch_.path() + "/big.png";
  {
    const zelto_util::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    std::string bytes(STEP, '\0');
    for (std::uint64_t at = 0; at < PICTURE; at += STEP) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(STEP, PICTURE - at));
      fill_medium(at, bytes.data(), n);
      if (at == 0) {
        bytes.replace(0, oru_test::TINY_PNG.size(), oru_test::TINY_PNG);
      }
      ASSERT_EQ(zelto_util::write_all(fd.get(), std::string_view(bytes).substr(0, n)), 0);
    }
  }
  gateway_.keep_bodies_up_to(MIB);
  gateway_.push(Answer::json(
      200, fmt::format(R"({{"images":[{{"base64":"{}","format":"png","index":0}}],"model":"gpt-image-1"}})",
                       zelto_util::base64::encode(oru_test::TINY_PNG))));

  const std::string out = scratch_.path() + "/edited.png";
  const auto result = sandbox_.run({"media", "edit", file, "make it blue", "--out", out});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, out + "\n");
  EXPECT_LE(group_->peak(), LIMIT);

  // The body the gateway received is the file's Base64 text inside the JSON, byte for byte.
  Digest digest;
  const std::string head = R"({"model":"gpt-image-1","prompt":"make it blue","input_images":[")";
  const std::string tail = R"("]})";
  const std::uint64_t size = head.size() + zelto_util::base64::encoded_size(PICTURE) + tail.size();
  digest.add(head);
  const zelto_util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes(STEP, '\0');
  for (std::uint64_t at = 0; at < PICTURE; at += STEP) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(STEP, PICTURE - at));
    ASSERT_EQ(::pread(fd.get(), bytes.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    digest.add(zelto_util::base64::encode(std::string_view(bytes).substr(0, n)));
  }
  digest.add(tail);
  const std::string hex = digest.hex();
  const auto requests = gateway_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/oru/v1/images/edit");
  EXPECT_EQ(requests[0].body_size, size);
  EXPECT_EQ(requests[0].body_sha256, hex);
}

TEST_F(MemoryLimit, A510MibTextIsAskedAboutByteExactInside64Mib) {
  constexpr std::uint64_t TEXT = 170 * STEP;  // near the 512 MiB media ask takes at most
  // Lines of 64 bytes with every kind of escape and characters of 2 to 4
  // bytes, so that the escaped text is longer than the file and steps cut characters.
  const std::string line = "say \"hi\"\tC:\\path \u00e9t\u00e9 \u20ac5 \U0001F600 \x01 plain words here, and more..\n";
  ASSERT_EQ(STEP % line.size(), 0u);
  std::string piece;
  while (piece.size() < STEP) {
    piece += line;
  }
  std::string escaped;
  zelto_util::append_json_string(escaped, piece);
  const std::string_view escaped_piece = std::string_view(escaped).substr(1, escaped.size() - 2);
  const std::string file = scratch_.path() + "/big.txt";
  {
    const zelto_util::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    for (std::uint64_t at = 0; at < TEXT; at += STEP) {
      ASSERT_EQ(zelto_util::write_all(fd.get(), piece), 0);
    }
  }
  gateway_.keep_bodies_up_to(MIB);
  gateway_.push(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"Fine."}]})"));

  const auto result = sandbox_.run({"media", "ask", file, "q", "--model", "m"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Fine.\n");
  EXPECT_LE(group_->peak(), LIMIT);

  Digest digest;
  std::string head;
  zelto_util::append_json_string(head, "File " + file + ":\n\n");
  head.pop_back();
  head = R"({"model":"m","messages":[{"role":"system","content":"You answer questions about the provided file. )"
         R"(Be concise."},{"role":"user","content":)" +
         head;
  const std::string tail = R"(\n\nQuestion: q"}],"stream":false})";
  digest.add(head);
  for (std::uint64_t at = 0; at < TEXT; at += STEP) {
    digest.add(escaped_piece);
  }
  digest.add(tail);
  const auto requests = gateway_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/oru/v1/chat");
  EXPECT_EQ(requests[0].body_size, head.size() + TEXT / STEP * escaped_piece.size() + tail.size());
  EXPECT_EQ(requests[0].body_sha256, digest.hex());
}

}  // namespace
