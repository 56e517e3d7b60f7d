// Gateways that go silent part way through an answer: the builder's timeout
// ends the call with an Http error, however much of the answer had arrived.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <keltram_sdk/image.hpp>
#include <testing/raw_server.hpp>

#include "support.hpp"

namespace keltram_sdk {
namespace {

using testing_support::RawReply;
using testing_support::RawServer;
using namespace std::chrono_literals;

TEST(Faults, AnAnswerThatStallsEndsAtTheTimeout) {
  struct Case {
    std::string what;
    std::string sent;         // before the silence
    std::string description;  // a pattern
  };
  const Case cases[] = {
      {"before the status line", "", "Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {"inside the status line", "HTTP/1.1 2", "Operation timed out after [0-9]+ milliseconds with 0 bytes received"},
      {"after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       "Operation timed out after [0-9]+ milliseconds with 0 out of 100 bytes received"},
      {"mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"images\":[",
       "Operation timed out after [0-9]+ milliseconds with 11 out of 100 bytes received"},
      {"mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"images\":[",
       "Operation timed out after [0-9]+ milliseconds with 11 bytes received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server;
    server.push(RawReply{c.sent, true});
    ClientBuilder builder("k");
    builder.base_url(server.url()).timeout(700ms);
    const Client client = *std::move(builder).build();
    const auto started = std::chrono::steady_clock::now();
    const ImageRequest request{"m", "p"};  // copied into the call, which takes it by value
    const auto result = test::run([&] { return client.generate_image(request); });
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<Error::Http>(result.error().value)) << to_string(result.error());
    const std::string text = to_string(result.error());
    EXPECT_TRUE(std::regex_match(text, std::regex("oru: http error: " + c.description))) << text;
    EXPECT_EQ(server.connection_count(), 1u) << "a timed-out call was sent again";
  }
}

}  // namespace
}  // namespace keltram_sdk
