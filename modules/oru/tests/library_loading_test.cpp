// Which shared libraries the program loads: the HTTP and JSON libraries (and
// the dozens that libcurl pulls in) only once a command talks to the gateway.
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

// glibc's loader names every library it opens on stderr.
RunResult run_traced(Sandbox& sandbox, const std::vector<std::string>& args) {
  sandbox.set_env("LD_DEBUG", "files");
  return sandbox.run(args);
}

bool loaded(const RunResult& result, std::string_view library) { return result.err.find(library) != std::string::npos; }

}  // namespace

TEST(LibraryLoading, LocalCommandsLoadNeitherLibcurlNorSimdjson) {
  Sandbox sandbox;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--describe"}, {"media", "routes"}, {"gallery"}, {"help"}, {"chat"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult result = run_traced(sandbox, args);
    ASSERT_TRUE(loaded(result, "libc.so")) << "the loader did not trace: " << result.err;
    EXPECT_FALSE(loaded(result, "libcurl.so"));
    EXPECT_FALSE(loaded(result, "libsimdjson.so"));
  }
}

TEST(LibraryLoading, AGatewayCommandLoadsBoth) {
  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})"));
  Sandbox sandbox;
  sandbox.set_key();
  sandbox.set_base_url(gateway.url());
  const RunResult result = run_traced(sandbox, {"chat", "hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Hello\n");
  EXPECT_TRUE(loaded(result, "libcurl.so"));
  EXPECT_TRUE(loaded(result, "libsimdjson.so"));
}
