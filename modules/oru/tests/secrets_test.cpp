// The `secrets` helpers the package ships, against the real store they front:
// a Secret Service (GNOME Keyring) started by the test on a session bus of
// its own, unlocked with a test password, in the sandbox's HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

bool installed(const std::string& program) { return ::access(("/usr/bin/" + program).c_str(), X_OK) == 0; }

// The programs a keyring in a session bus of its own needs, or why it cannot be had.
std::string missing_keyring_programs() {
  for (const auto& [program, package] :
       {std::pair{"dbus-run-session", "dbus"}, std::pair{"gnome-keyring-daemon", "gnome-keyring"},
        std::pair{"secret-tool", "libsecret-tools"}}) {
    if (!installed(program)) {
      return fmt::format("{} is missing: install the {} package", program, package);
    }
  }
  return "";
}

// The shell lines of the README's fenced block under `marker`: what a user pastes.
std::string readme_block(const std::string& readme, const std::string& marker) {
  const std::size_t at = readme.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "README.md has no '" << marker << "'";
    return "";
  }
  const std::size_t open = readme.find("```sh\n", at);
  const std::size_t close = readme.find("\n```\n", open);
  if (open == std::string::npos || close == std::string::npos || readme.find("<!--", at + 1) < open) {
    ADD_FAILURE() << "no sh block right after '" << marker << "'";
    return "";
  }
  return readme.substr(open + 6, close + 1 - (open + 6));
}

}  // namespace

TEST(SecretsHelper, TheKeyringHelperGivesTheProgramTheKeyItStored) {
  if (const std::string missing = missing_keyring_programs(); !missing.empty()) {
    ORU_NEEDS_COMPONENT(missing);
  }
  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})"));
  Sandbox sandbox;
  sandbox.set_base_url(gateway.url());
  const std::string key = "sk-oru-keyring-7d1c4e0b9a2f4c6e8b3d5a7f9e1c2b4d";
  sandbox.add_secret(key);
  // The helper as a user installs it: a program called `secrets` on PATH.
  fs::copy_file(std::string(SECRETS_EXAMPLES_DIR) + "/secrets-keyring", sandbox.bin() + "/secrets");
  fs::permissions(sandbox.bin() + "/secrets", fs::perms::owner_all);
  sandbox.set_env("PATH", sandbox.bin() + ":/usr/bin:/bin");
  const std::string run_dir = sandbox.root() + "/run";
  ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
  sandbox.set_env("XDG_RUNTIME_DIR", run_dir);

  // The daemons' chatter stays out of the program's standard error.
  const std::string wrapper = sandbox.root() + "/in-session";
  testing_support::write_file(wrapper,
                              fmt::format(R"(#!/bin/sh
exec 3>&2 2>/dev/null
exec dbus-run-session -- sh -c '
  printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97
  printf "%s\n" {} | secrets set ORU_API_KEY || exit 98
  exec "$0" "$@" 2>&3 3>&-' '{}' "$@"
)",
                                          key, ORU_BINARY),
                              0755);
  sandbox.set_program(wrapper);
  const RunResult r = sandbox.run({"chat", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(gateway.requests()[0].header("Authorization"), "Bearer " + key);
  // Kept in the sandbox's own keyring, not in a file of the program's.
  EXPECT_TRUE(fs::exists(sandbox.home() + "/.local/share/keyrings"));
}

// The README's keyring lines as a new account runs them: no ~/.local/bin, no
// keyring, no key; a shell on a session bus of its own, as the README says to
// start one. Only the helper's folder differs: the package is not installed.
TEST(SecretsHelper, TheReadmesKeyringLinesWorkAsWrittenOnANewAccount) {
  if (const std::string missing = missing_keyring_programs(); !missing.empty()) {
    ORU_NEEDS_COMPONENT(missing);
  }
  const std::string readme = testing_support::read_file(README_FILE);
  const std::string unlock = readme_block(readme, "<!-- keyring lines, step 1");
  std::string lines = readme_block(readme, "<!-- keyring lines, step 2");
  const std::string installed_examples = "/usr/share/doc/zelto-oru/examples/";
  const std::size_t helper = lines.find(installed_examples);
  ASSERT_NE(helper, std::string::npos) << lines;
  lines.replace(helper, installed_examples.size(), std::string(SECRETS_EXAMPLES_DIR) + "/");
  ASSERT_EQ(lines.find(installed_examples), std::string::npos) << "one helper, installed once";

  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})"));
  Sandbox sandbox;
  sandbox.set_base_url(gateway.url());
  const std::string key = "sk-oru-readme-3b9e0f6a1c7d4e2b8a5f0c9d6e3b1a74";
  sandbox.add_secret(key);
  ASSERT_FALSE(fs::exists(sandbox.home() + "/.local"));
  // `zelto-oru` is on PATH, as the package puts it; the helper is not, yet.
  fs::create_symlink(ORU_BINARY, sandbox.bin() + "/zelto-oru");
  sandbox.set_env("PATH", sandbox.bin() + ":/usr/bin:/bin");
  const std::string run_dir = sandbox.root() + "/run";
  ASSERT_EQ(::mkdir(run_dir.c_str(), 0700), 0);
  sandbox.set_env("XDG_RUNTIME_DIR", run_dir);
  const std::string script = sandbox.root() + "/readme-lines";
  testing_support::write_file(script, unlock + lines, 0644);
  const std::string session = sandbox.root() + "/in-session";
  testing_support::write_file(session, fmt::format("#!/bin/sh\nexec dbus-run-session -- bash -e '{}'\n", script), 0755);
  sandbox.set_program(session);

  // What the user types: the keyring's password, then the key.
  const RunResult r = sandbox.run({}, oru_test::Stdin::Bytes, "a keyring password\n" + key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nthe helper finds the key\nHello\n") << r.err;
  EXPECT_TRUE(fs::exists(sandbox.home() + "/.local/bin/secrets"));
  ASSERT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(gateway.requests()[0].header("Authorization"), "Bearer " + key);
}

TEST(SecretsHelper, BothHelpersRefuseANameThatLooksLikeAnOption) {
  for (const char* helper : {"secrets-keyring", "secrets-pass"}) {
    for (const auto& [verb, name] : {std::pair<std::string, std::string>{"get", "--all"}, {"set", "-x"}}) {
      SCOPED_TRACE(fmt::format("{} {} {}", helper, verb, name));
      testing_support::ProcessSpec spec;
      spec.argv = {"/bin/sh", std::string(SECRETS_EXAMPLES_DIR) + "/" + helper, verb, name};
      spec.env = {{"PATH", "/usr/bin:/bin"}};
      const auto r = testing_support::run_process(spec);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "secrets: NAME must not begin with \"-\", got '" + name + "'\n");
    }
  }
}
