/*
 * Drives a FakeGateway over real loopback sockets, so the tests compare exact bytes on the wire. A
 * test scripts answers with push, set_default or set_responder, sends a hand-written request
 * through RawClient, then checks the reply and what the gateway recorded. Pushed answers are used
 * up in order and the default serves what comes after, so the order of the pushes must match the
 * order of the requests. The last two tests turn on idempotency keys and check which answers are
 * charged and which are repeated.
 */
#include <testing/fake_gateway.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

// A blocking client that writes raw bytes and reads whatever comes back.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // EXPECT and not ASSERT: an ASSERT returns from the function, which does not compile in a
    // constructor. A failed connect marks the test as failed, but the test goes on.
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { close(fd_); }

  void send_all(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test run. A short write counts as a failure and is not retried.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `n` bytes have come or the server closed.
  std::string read_bytes(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Asks for no more than is still wanted, so bytes that belong to a later answer stay in the
      // socket for the next read.
      const ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // npos is the largest size, so this ends only when the server closes or recv fails. On a
  // connection that stays open it would block.
  std::string read_to_end() { return read_bytes(std::string::npos); }

 private:
  int fd_ = -1;
};

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 tells zlib to expect a gzip header and trailer instead of
  // its own.
  inflateInit2(&zs, 15 + 16);
  // Holds 65536 bytes. Data that unpacks to more never reaches Z_STREAM_END here and fails the
  // check below.
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(FakeGateway, RecordsRequestsAsSentAndAnswersInScriptOrder) {
  FakeGateway gateway;
  gateway.push(Answer::json(201, "{}", {{"X-ORU-Model", "m1"}}));
  gateway.set_default(Answer::json(503, "busy"));
  RawClient client(gateway.port());

  // The odd spacing and the two spellings of X-Dup are deliberate input for the header checks
  // further down.
  client.send_all(
      "POST /oru/v1/chat HTTP/1.1\r\nZeta: 1\r\nalpha:  two \r\nX-Dup: a\r\nx-dup: b\r\n"
      "Content-Length: 5\r\n\r\nhello");
  const std::string first =
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-ORU-Model: m1\r\n"
      "Content-Length: 2\r\n\r\n{}";
  // Reads exactly the expected length, because the connection stays open for the second request
  // and reading to the end would block.
  EXPECT_EQ(client.read_bytes(first.size()), first);
  // The chunks of 3 and 2 bytes must be joined to "abcde". The body goes out without waiting for
  // the 100 Continue, which still has to come before the final answer.
  client.send_all(
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  const std::string second =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: application/json\r\nContent-Length: 4\r\n\r\nbusy";
  EXPECT_EQ(client.read_bytes(second.size()), second);

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/oru/v1/chat");
  // Names keep their case and order, repeated names stay separate entries, and blanks around a
  // value are trimmed.
  const HeaderList want = {{"Zeta", "1"}, {"alpha", "two"}, {"X-Dup", "a"}, {"x-dup", "b"}, {"Content-Length", "5"}};
  EXPECT_EQ(requests[0].headers, want);
  // Lookup by name ignores case and gives the first match.
  EXPECT_EQ(requests[0].header("X-DUP"), "a");
  EXPECT_EQ(requests[0].header_count("x-dup"), 2u);
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[1].body, "abcde");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(gateway.pending_answers(), 0u);
}

TEST(FakeGateway, MisbehavesOnRequest) {
  FakeGateway gateway;
  const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  {
    gateway.push(Answer::close_without_answer());
    RawClient client(gateway.port());
    client.send_all(request);
    EXPECT_EQ(client.read_to_end(), "");
  }
  {
    // Content-Length still promises 10 bytes, but the connection ends after the 4 bytes "0123".
    Answer cut = Answer::json(200, "0123456789");
    cut.fault = Fault::CutBody;
    cut.cut_at = 4;
    gateway.push(cut);
    RawClient client(gateway.port());
    client.send_all(request);
    EXPECT_EQ(client.read_to_end(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n0123");
  }
  {
    gateway.push(Answer::raw_bytes("HTTP/1.1 20"));
    RawClient client(gateway.port());
    client.send_all(request);
    EXPECT_EQ(client.read_to_end(), "HTTP/1.1 20");
  }
  {
    Answer zipped = Answer::json(200, std::string(1000, 'z'));
    zipped.gzip = true;
    // Without this the connection could stay open and read_to_end would not return.
    zipped.close = true;
    gateway.push(zipped);
    RawClient client(gateway.port());
    client.send_all(request);
    const std::string reply = client.read_to_end();
    const std::size_t split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_NE(reply.find("\r\nContent-Encoding: gzip\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(gunzip(reply.substr(split + 4)), std::string(1000, 'z'));
  }
  EXPECT_EQ(gateway.request_count(), 4u);
  EXPECT_EQ(gateway.connection_count(), 4u);
}

TEST(FakeGateway, HoldsAnAnswerWithoutHoldingOtherConnections) {
  FakeGateway gateway;
  Answer slow = Answer::json(200, "slow");
  slow.delay = std::chrono::milliseconds(60000);
  gateway.push(slow);
  gateway.set_default(Answer::json(200, "fast"));
  RawClient held(gateway.port());
  held.send_all("GET /slow HTTP/1.1\r\n\r\n");
  // The slow answer must be taken by /slow before /fast is sent; otherwise /fast could arrive
  // first and get it.
  ASSERT_TRUE(gateway.wait_for_requests(1, std::chrono::seconds(10)));
  RawClient other(gateway.port());
  other.send_all("GET /fast HTTP/1.1\r\n\r\n");
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nfast";
  EXPECT_EQ(other.read_bytes(want.size()), want);
  // The destructor must cut the held answer short rather than wait a minute.
}

// One request with `key` and `body` on a connection of its own; the answer's status line and body.
std::string keyed(const FakeGateway& gateway, std::string_view key, std::string_view body) {
  RawClient client(gateway.port());
  client.send_all("POST /k HTTP/1.1\r\nIdempotency-Key: " + std::string(key) +
                  "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  std::string(body));
  const std::string answer = client.read_to_end();
  // Joins the two parts with a space, as in "HTTP/1.1 200 OK first".
  return answer.substr(0, answer.find("\r\n")) + " " + answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST(FakeGateway, HonoursIdempotencyKeysAndCountsWhatItCharges) {
  FakeGateway gateway;
  gateway.honour_idempotency_keys();
  // Three scripted answers serve five requests: the repeat under "a" and the conflict take none
  // from the script.
  gateway.push(Answer::json(200, "first"));
  gateway.push(Answer::json(503, "busy"));
  gateway.push(Answer::json(200, "second"));
  EXPECT_EQ(keyed(gateway, "a", "{1}"), "HTTP/1.1 200 OK first");
  EXPECT_EQ(keyed(gateway, "a", "{1}"), "HTTP/1.1 200 OK first") << "a repeat is answered as the first";
  EXPECT_EQ(keyed(gateway, "a", "{2}"),
            "HTTP/1.1 409 Conflict "
            R"({"error":{"message":"this Idempotency-Key was used with another request body",)"
            R"("code":"idempotency_key_conflict","type":"invalid_request"}})");
  EXPECT_EQ(keyed(gateway, "b", "{1}"), "HTTP/1.1 503 Service Unavailable busy");
  EXPECT_EQ(keyed(gateway, "b", "{1}"), "HTTP/1.1 200 OK second") << "a failure is not kept";
  // "first" and "second" are charged once each; the repeat, the 409 and the 503 cost nothing.
  EXPECT_EQ(gateway.charged(), 2u);
  EXPECT_EQ(gateway.request_count(), 5u);
}

// A held answer is charged and kept when chosen: the client that never read
// it gets it again, unpaid, under the same key.
TEST(FakeGateway, AHeldAnswerIsChargedBeforeItIsSent) {
  FakeGateway gateway;
  gateway.honour_idempotency_keys();
  gateway.set_responder([](const RecordedRequest& request) { return Answer::json(200, "for " + request.body); });
  gateway.hold_answers();
  {
    RawClient lost(gateway.port());
    lost.send_all("POST /k HTTP/1.1\r\nIdempotency-Key: job-1\r\nContent-Length: 2\r\n\r\nab");
    // The request must be counted before the client closes and before charged() is read below.
    ASSERT_TRUE(gateway.wait_for_requests(1, std::chrono::seconds(30)));
  }
  EXPECT_EQ(gateway.charged(), 1u);
  gateway.release_answers();
  // The repeat of job-1 adds no charge, while job-2 is a new key and is charged despite the same
  // body, so the count goes from 1 to 2.
  EXPECT_EQ(keyed(gateway, "job-1", "ab"), "HTTP/1.1 200 OK for ab");
  EXPECT_EQ(keyed(gateway, "job-2", "ab"), "HTTP/1.1 200 OK for ab");
  EXPECT_EQ(gateway.charged(), 2u);
}

}  // namespace
}  // namespace testing_support
