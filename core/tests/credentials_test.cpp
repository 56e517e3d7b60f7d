/*
 * Tests how the gateway API key is resolved: two environment variables in order, then the output
 * of a `secrets` command. The fixture replaces PATH with a temporary directory, so a test decides
 * whether that command exists and what it prints. Its script leaves a record of its arguments,
 * which shows whether it was started and how.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <testing/process.hpp>
#include <zelto_core/credentials.hpp>

namespace credentials = zelto_core::credentials;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Sets the key variables and PATH for one test and restores them afterwards.
class KeyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ORU_API_KEY", "KELTRAM_API_KEY", "PATH"}) {
      const char* v = std::getenv(name);
      // The value is copied at once because later setenv and unsetenv calls may invalidate the
      // pointer. An empty optional marks a variable that was unset, as opposed to one set to an
      // empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A `secrets` program on PATH running this shell body; it records that it ran.
  void secrets(const std::string& body) {
    // The arguments are recorded before the body runs, so the body decides the exit status. A
    // later call overwrites the script.
    write_file(bin_.path() + "/secrets", "#!/bin/sh\necho \"$@\" > '" + bin_.path() + "/ran'\n" + body + "\n", 0755);
  }
  // echo writes a newline even without arguments, so a run leaves a non-empty file.
  bool secrets_ran() const { return !testing_support::read_file(bin_.path() + "/ran").empty(); }
  std::string secrets_args() const { return testing_support::read_file(bin_.path() + "/ran"); }

  TempDir bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string MISSING =
    "no gateway API key found: set ORU_API_KEY or KELTRAM_API_KEY, or store one with `secrets set ORU_API_KEY`";

}  // namespace

TEST_F(KeyEnv, EnvironmentComesFirstTrimmedByUnicodeWhiteSpace) {
  secrets("echo from-secrets");
  // E2 80 83 is U+2003, a space outside ASCII, so trimming ASCII blanks alone would leave it on
  // the key.
  setenv("ORU_API_KEY", " \t key-one\xE2\x80\x83\n", 1);
  setenv("KELTRAM_API_KEY", "key-two", 1);
  auto auth = credentials::GatewayAuth::resolve();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->api_key, "key-one");
  EXPECT_FALSE(secrets_ran());
}

TEST_F(KeyEnv, BlankOrInvalidFirstVariableFallsThrough) {
  // setenv with "" leaves the variable set but empty, which must count the same as blank. The byte
  // FF cannot occur in UTF-8.
  for (const char* first : {"   ", "", "bad\xFF"}) {
    setenv("ORU_API_KEY", first, 1);
    setenv("KELTRAM_API_KEY", "key-two", 1);
    auto auth = credentials::GatewayAuth::resolve();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->api_key, "key-two");
  }
}

TEST_F(KeyEnv, SecretsCommandIsAskedLastWithStdinClosed) {
  // `cat` would block on a terminal or pipe that stays open; it must see end of input at once.
  secrets("cat; printf ' sk-from-store\\n'");
  auto auth = credentials::GatewayAuth::resolve();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->api_key, "sk-from-store");
  EXPECT_EQ(secrets_args(), "get ORU_API_KEY\n");
}

TEST_F(KeyEnv, UnusableSecretsOutputIsMissingKey) {
  // The first two bodies print a usable key, so the way the process ended must be what rejects it.
  const char* bodies[] = {
      "echo key; exit 1",      // non-zero exit
      "echo key; kill -9 $$",  // killed by a signal
      "printf 'k\\377ey'",     // not UTF-8
      "printf ' \\n\\t'",      // blank
      "echo key >&2",          // only on stderr
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    secrets(body);
    auto auth = credentials::GatewayAuth::resolve();
    ASSERT_FALSE(auth);
    EXPECT_EQ(credentials::to_string(auth.error()), MISSING);
  }
}

TEST_F(KeyEnv, NoSecretsProgramIsMissingKey) {
  // No script has been written here, so the directory on PATH holds no `secrets`.
  auto auth = credentials::GatewayAuth::resolve();
  ASSERT_FALSE(auth);
  EXPECT_EQ(credentials::to_string(auth.error()), MISSING);
}
