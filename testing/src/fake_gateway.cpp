/*
 * Serves scripted HTTP/1.1 answers over real loopback sockets, plain or through OpenSSL. start()
 * opens the listening socket and the acceptor thread, which gives each accepted connection a
 * thread of its own running serve(). serve() has the Connection parse one request, records it and
 * chooses its answer under mutex_, then writes that answer with the lock released. changed_
 * announces new requests as well as a stop or a release, so waiting tests, held answers and delays
 * all sleep on it. The destructor has to end the acceptor before it cuts and joins the
 * connections.
 */
#include <testing/fake_gateway.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <zelto_util/ascii.hpp>

namespace testing_support {

namespace {

// 1 MiB. It is checked before each further read while the terminator is still missing, so the
// buffer can pass it by one chunk of up to 64 KiB.
constexpr std::size_t MAX_HEAD = 1 << 20;

using zelto_util::ascii::iequals;

// Strips spaces and tabs only; a value of nothing but blanks becomes empty. The result points into
// the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // A status outside the list still gets a reason phrase, so a test may script any number.
      return "Whatever";
  }
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer
  // instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete; any result
  // but Z_STREAM_END is an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

// Reads errno when called, so the failing call must be the last thing to have touched it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

Answer Answer::json(int status, std::string body, HeaderList headers) {
  Answer a;
  a.status = status;
  // Comes first, and `headers` are appended without a check for duplicates: a Content-Type among
  // them is sent as a second header, not a replacement.
  a.headers.emplace_back("Content-Type", "application/json");
  a.headers.insert(a.headers.end(), headers.begin(), headers.end());
  a.body = std::move(body);
  return a;
}

Answer Answer::close_without_answer() {
  Answer a;
  a.fault = Fault::CloseWithoutAnswer;
  return a;
}

Answer Answer::raw_bytes(std::string bytes) {
  Answer a;
  // Setting the optional is what selects this path in serve(), so even empty `bytes` count:
  // nothing is sent and the connection closes.
  a.raw = std::move(bytes);
  return a;
}

// One accepted connection; its thread reads requests and answers them in turn.
struct FakeGateway::Connection {
  int fd = -1;  // closed (and set to -1) under the gateway's mutex
  // Null on plain HTTP; the read and write paths choose between OpenSSL and the bare socket by it.
  SSL* ssl = nullptr;
  std::size_t number = 0;
  std::thread thread;
  // Set under the gateway's mutex as the last step of serve(), which tells accept_loop() that the
  // thread can be joined.
  bool done = false;
  std::string buffer;  // read but not yet consumed

  // Blocks until at least one byte is appended to `buffer`. False means the connection is over for
  // reading: the client closed it, an error came, or the destructor shut the socket down.
  bool fill() {
    char chunk[65536];
    for (;;) {
      const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      // Only recv reports an interrupted call through errno this way; a failed SSL_read ends the
      // connection.
      if (n < 0 && ssl == nullptr && errno == EINTR) {
        continue;
      }
      return false;
    }
  }

  // Makes sure `n` bytes are buffered.
  bool need(std::size_t n) {
    while (buffer.size() < n) {
      if (!fill()) {
        return false;
      }
    }
    return true;
  }

  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      // SSL_write takes its length as an int, so larger data goes out in steps of at most 1 GiB.
      const std::size_t step = std::min<std::size_t>(size, 1 << 30);
      const long n = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(step)) : send(fd, data, step, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && ssl == nullptr && errno == EINTR) {
          continue;
        }
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool write_all(std::string_view s) { return write_all(s.data(), s.size()); }

  // Takes one line off the buffer and returns it without its CRLF. Bytes after it stay buffered
  // for the next reader.
  std::optional<std::string> read_line() {
    std::size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD || !fill()) {
        return std::nullopt;
      }
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return line;
  }

  // Reads a body of `size` bytes into its digest only.
  bool digest_body(std::size_t size, RecordedRequest& r) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (std::size_t left = size; ok && left > 0;) {
      // Uses up what is buffered before reading more, so memory stays near one chunk whatever the
      // body's size.
      if (buffer.empty() && !fill()) {
        ok = false;
        break;
      }
      // The buffer may already hold the start of the next request; taking no more than `left`
      // leaves that in place.
      const std::size_t n = std::min(left, buffer.size());
      ok = EVP_DigestUpdate(ctx, buffer.data(), n) == 1;
      buffer.erase(0, n);
      left -= n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned int i = 0; ok && i < length; ++i) {
      // High half first: a byte 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64
      // characters.
      r.body_sha256.push_back(HEX[digest[i] >> 4]);
      r.body_sha256.push_back(HEX[digest[i] & 15]);
    }
    return ok;
  }

  // Parses one request from the buffer, reading more as needed, and leaves any bytes past its end
  // for the next call. Returns nothing when the client goes away or the head is malformed; a
  // length that is not a number throws, and serve() ends the connection for either.
  std::optional<RecordedRequest> read_request(std::size_t kept_body_limit) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > MAX_HEAD || !fill()) {
        return std::nullopt;
      }
    }
    RecordedRequest r;
    r.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);

    std::string_view rest(r.head);
    // Drops the blank line's CRLF but keeps the one that ends the last header, so the find below
    // succeeds for every line and the loop stops exactly at the end.
    rest.remove_suffix(2);
    bool first = true;
    while (!rest.empty()) {
      const std::size_t eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      if (first) {
        first = false;
        const std::size_t a = line.find(' ');
        const std::size_t b = line.rfind(' ');
        // The target is whatever lies between the first and the last space: "GET /a b HTTP/1.1"
        // gives "/a b". With a single space, as in "GET /x", both positions agree and the request
        // is refused.
        if (a == std::string_view::npos || a == b) {
          return std::nullopt;
        }
        r.method = line.substr(0, a);
        r.target = line.substr(a + 1, b - a - 1);
        r.version = line.substr(b + 1);
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return std::nullopt;
      }
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    // Has to go out before the body is read: a client that sent this header may hold its body back
    // until it sees the 100, and both sides would wait.
    if (auto expect = r.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
        return std::nullopt;
      }
    }
    const auto encoding = r.header("Transfer-Encoding");
    // Tested before Content-Length, so chunked framing wins when both are sent. A request with
    // neither has an empty body. The limit on kept bodies is not applied here.
    if (encoding && encoding->find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = read_line();
        if (!size_line) {
          return std::nullopt;
        }
        // Chunk sizes are hexadecimal and parsing stops at the first other character, so "1a;x=y"
        // means 26 bytes.
        const std::size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          // Trailer lines are read and dropped up to the empty line; left in the buffer, they
          // would be taken for the head of the next request.
          while (true) {
            auto trailer = read_line();
            if (!trailer) {
              return std::nullopt;
            }
            if (trailer->empty()) {
              break;
            }
          }
          break;
        }
        // The 2 extra bytes are the CRLF that closes each chunk; it is removed with the chunk but
        // not copied into the body.
        if (!need(size + 2)) {
          return std::nullopt;
        }
        r.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
    } else if (auto length = r.header("Content-Length")) {
      const std::size_t size = std::stoul(*length);
      // A body of exactly the limit is still kept whole; one byte more and only its size and
      // digest remain.
      if (size > kept_body_limit) {
        if (!digest_body(size, r)) {
          return std::nullopt;
        }
        r.body_size = size;
        return r;
      }
      if (!need(size)) {
        return std::nullopt;
      }
      r.body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    r.body_size = r.body.size();
    return r;
  }
};

FakeGateway::FakeGateway() { start(); }

FakeGateway::FakeGateway(TlsIdentity identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    throw std::runtime_error("SSL_CTX_new failed");
  }
  // Owned from here on, so the throw below frees the context too: the destructor of a half-built
  // gateway does not run, but those of its members do.
  tls_context_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // Whatever follows the server's own certificate is sent as its chain.
  while (X509* chained = ok ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr) {
    // On success the context takes over the certificate, so it is freed here only on failure. The
    // server's own certificate and key are counted references and are released below in either
    // case.
    ok = SSL_CTX_add0_chain_cert(ctx, chained) == 1;
    if (!ok) {
      X509_free(chained);
    }
  }
  // Reading past the last certificate leaves a "no start line" error in this thread's OpenSSL
  // queue, where later calls could mistake it for their own.
  ERR_clear_error();
  BIO_free(cert_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    throw std::runtime_error("cannot load the TLS identity");
  }
  start();
}

void FakeGateway::start() {
  // OpenSSL writes to sockets with write(2); a client that hangs up must not kill the test.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });

  // In place before the acceptor starts, because a client may connect and ask before the test has
  // scripted anything.
  default_ = std::make_shared<const Answer>(
      Answer::json(500, R"({"error":{"message":"fake gateway: no answer scripted","code":"not_scripted"}})"));

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    fail("socket");
  }
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, SOMAXCONN) != 0) {
    // close() may overwrite errno, which fail() reports. The socket is closed by hand since a
    // throwing constructor never reaches the destructor.
    const int saved = errno;
    close(listen_fd_);
    errno = saved;
    fail("bind/listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  // Port 0 let the system choose; this asks which port it chose.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Last, so the new thread finds the socket and the default answer ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes held answers and running delays, whose waits all test stopping_.
  changed_.notify_all();
  // Makes the blocked accept4 return. The descriptor is closed only after the join, so its number
  // cannot be reused while the acceptor still works with it.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    // The acceptor is gone, so the list can no longer grow. Shutting the sockets down unblocks
    // threads that are reading or writing; an fd of -1 was already closed by its own thread.
    for (const auto& c : connections_) {
      if (c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
      }
    }
    connections.swap(connections_);
  }
  // Joined without the lock, because each serve() needs mutex_ for its last steps.
  for (const auto& c : connections) {
    c->thread.join();
  }
}

std::string FakeGateway::url() const {
  return std::string(tls_context_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeGateway::push(Answer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::make_shared<const Answer>(std::move(answer)));
}

void FakeGateway::set_default(Answer answer) {
  std::lock_guard lock(mutex_);
  default_ = std::make_shared<const Answer>(std::move(answer));
}

std::size_t FakeGateway::pending_answers() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

void FakeGateway::keep_bodies_up_to(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  kept_body_limit_ = bytes;
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeGateway::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeGateway::connection_count() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool FakeGateway::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all requests since the start, not those after this call, so it returns at once if `n`
  // have already been recorded.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeGateway::set_responder(std::function<Answer(const RecordedRequest&)> respond) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(respond);
}

void FakeGateway::honour_idempotency_keys() {
  std::lock_guard lock(mutex_);
  honour_keys_ = true;
}

std::size_t FakeGateway::charged() const {
  std::lock_guard lock(mutex_);
  return charged_;
}

void FakeGateway::hold_answers(std::size_t after) {
  std::lock_guard lock(mutex_);
  held_after_ = after;
}

void FakeGateway::release_answers() {
  {
    std::lock_guard lock(mutex_);
    held_after_.reset();
  }
  // Held threads test their condition again and go on to send the answers they had already chosen.
  changed_.notify_all();
}

std::shared_ptr<const Answer> FakeGateway::answer_to(const RecordedRequest& request) {
  const std::optional<std::string> key = honour_keys_ ? request.header("Idempotency-Key") : std::nullopt;
  if (key) {
    if (auto found = kept_.find(*key); found != kept_.end()) {
      const KeptAnswer& kept = found->second;
      // Bodies kept whole both have an empty digest and are compared by content; bodies kept as
      // digests are both empty and are compared by size and SHA-256.
      if (kept.body_size == request.body_size && kept.body_sha256 == request.body_sha256 && kept.body == request.body) {
        return found->second.answer;
      }
      return std::make_shared<const Answer>(
          Answer::json(409, R"({"error":{"message":"this Idempotency-Key was used with another request body",)"
                            R"("code":"idempotency_key_conflict","type":"invalid_request"}})"));
    }
  }
  // While a responder is set, neither the script nor the default answer is used.
  auto answer = responder_ ? std::make_shared<const Answer>(responder_(request)) : next_answer();
  // Counted when chosen, before a byte is sent. With one key, a 500 followed by a 200 charges once
  // and keeps the 200; a third request with the same body gets that 200 again and the count stays
  // 1.
  if (answer->status >= 200 && answer->status < 300 && answer->fault == Fault::None && !answer->raw) {
    ++charged_;
    // A generated answer cannot be sent twice: its generator is spent.
    if (key && !answer->generate) {
      kept_.emplace(*key, KeptAnswer{request.body, request.body_size, request.body_sha256, answer});
    }
  }
  return answer;
}

std::shared_ptr<const Answer> FakeGateway::next_answer() {
  if (script_.empty()) {
    // The default is shared, not used up, so it can answer any number of requests.
    return default_;
  }
  auto answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

// Sleeps for `delay` and returns true, or returns false as soon as the gateway stops; other
// wake-ups leave the wait running.
bool FakeGateway::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeGateway::accept_loop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) {
        close(fd);
      }
      return;
    }
    if (fd < 0) {
      continue;
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Joining under the lock cannot deadlock: `done` is set with mutex_ held, and having the
      // lock here means that thread has already let go of it.
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->number = ++accepted_;
    connections_.push_back(connection);
    // The lambda's own shared_ptr keeps the Connection alive until serve() returns, even after the
    // destructor has emptied the list.
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
}

void FakeGateway::serve(const std::shared_ptr<Connection>& c) {
  const int one = 1;
  // Sends small writes at once instead of letting the system gather them, which would blur the
  // timing tests look at.
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ready = true;
  if (tls_context_) {
    c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_.get()));
    // A failed handshake skips the loop and goes straight to the clean-up; accept_loop() has
    // already counted the connection.
    ready = c->ssl != nullptr && SSL_set_fd(c->ssl, c->fd) == 1 && SSL_accept(c->ssl) == 1;
  }
  while (ready) {
    std::optional<RecordedRequest> request;
    try {
      std::size_t limit = 0;
      {
        std::lock_guard lock(mutex_);
        // Taken before the wait for a request, so an idle kept-alive connection reads its next
        // request under the limit that was set when it began waiting.
        limit = kept_body_limit_;
      }
      request = c->read_request(limit);
    } catch (const std::exception&) {  // a malformed length: treat like a dropped client
    }
    if (!request) {
      break;
    }
    request->connection = c->number;
    request->received = std::chrono::steady_clock::now();
    const auto connection_header = request->header("Connection");
    // Worked out now because the request is moved into requests_ below.
    const bool client_closes =
        request->version == "HTTP/1.0" || (connection_header && iequals(*connection_header, "close"));
    // The n-th request recorded gets the n-th answer of the script, even when
    // connections race: a test that waits for a request knows its answer.
    std::shared_ptr<const Answer> answer;
    bool stopped = false;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(std::move(*request));
      // Remembered because the wait below releases the lock and other connections may add requests
      // meanwhile. After hold_answers(2), requests 1 and 2 pass and number 3 waits.
      const std::size_t number = requests_.size();
      answer = answer_to(requests_.back());
      changed_.notify_all();
      const auto held = [&] { return held_after_ && number > *held_after_; };
      changed_.wait(lock, [&] { return !held() || stopping_; });
      // The wait ends when the hold is lifted or the gateway stops; if the hold still applies, it
      // was the stop, and the client gets no answer.
      stopped = held();  // woken by the gateway stopping
    }
    changed_.notify_all();
    if (stopped) {
      break;
    }

    if (answer->delay.count() > 0 && !pause(answer->delay)) {
      break;
    }
    if (answer->raw) {
      c->write_all(*answer->raw);
      break;
    }
    if (answer->fault == Fault::CloseWithoutAnswer) {
      break;
    }
    std::string compressed;
    // A view into the shared answer, or into `compressed`; both outlive the writes below.
    std::string_view body = answer->body;
    if (answer->gzip) {
      compressed = gzip(body);
      body = compressed;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer->status) + " ";
    head += reason_for(answer->status);
    head += "\r\n";
    bool framed = false;
    for (const auto& [name, value] : answer->headers) {
      head += name + ": " + value + "\r\n";
      framed = framed || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
    }
    if (!framed) {
      // Computed before any cut: a 100-byte body with cut_at 10 announces 100, sends 10 and
      // closes, so the client sees a short body. With gzip, both numbers count compressed bytes.
      head += "Content-Length: " + std::to_string(answer->generate ? answer->generated_size : body.size()) + "\r\n";
    }
    if (answer->gzip) {
      head += "Content-Encoding: gzip\r\n";
    }
    if (answer->close) {
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    if (answer->fault == Fault::CutBody) {
      body = body.substr(0, std::min(answer->cut_at, body.size()));
    }
    bool sent;
    if (answer->generate) {
      sent = c->write_all(head);
      std::string piece;
      for (std::uint64_t left = answer->generated_size; sent && left > 0;) {
        piece.clear();
        answer->generate(piece);
        if (piece.empty()) {
          sent = false;  // the generator ran dry: the body is cut short, so the connection ends
          break;
        }
        // Trims the last piece so the total matches generated_size: for 10 bytes in pieces of 4,
        // it sends 4, 4 and 2.
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
        sent = c->write_all(piece);
        left -= piece.size();
      }
    } else if (body.size() < (64 << 10)) {
      // Under 64 KiB, head and body go out in one write; larger bodies are written separately and
      // spared the copy.
      head += body;
      sent = c->write_all(head);
    } else {
      sent = c->write_all(head) && c->write_all(body.data(), body.size());
    }
    if (!sent || answer->fault == Fault::CutBody || answer->close || client_closes) {
      break;
    }
  }
  if (c->ssl != nullptr) {
    // Frees the TLS state but leaves the socket open, since SSL_set_fd does not hand over
    // ownership; it is closed below.
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  // Closing and setting -1 under the lock keeps the destructor from shutting down a descriptor
  // number the system has since given to something else.
  std::lock_guard lock(mutex_);
  close(c->fd);
  c->fd = -1;
  c->done = true;
}

}  // namespace testing_support
