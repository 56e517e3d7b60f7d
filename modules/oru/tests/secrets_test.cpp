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

}  // namespace

TEST(SecretsHelper, TheKeyringHelperGivesTheProgramTheKeyItStored) {
  for (const auto& [program, package] :
       {std::pair{"dbus-run-session", "dbus"}, std::pair{"gnome-keyring-daemon", "gnome-keyring"},
        std::pair{"secret-tool", "libsecret-tools"}}) {
    if (!installed(program)) {
      ORU_NEEDS_COMPONENT(program << " is missing: install the " << package << " package");
    }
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
