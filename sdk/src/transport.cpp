#include "transport.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <new>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ca_bundle.hpp"
#include "curl_api.hpp"
#include "json_library.hpp"

namespace keltram_sdk::transport {

namespace {

using Outcome = tl::expected<Response, std::string>;

// libcurl's read size per call; large answers are hundreds of MiB.
constexpr long BUFFER_SIZE = 512 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) {
      return &v;
    }
  }
  return nullptr;
}

// On these machines a first touch of fresh memory is slow, one page fault per
// 4 KiB: a large body asks for huge pages, which take 512 times fewer. Only the
// aligned inside of the buffer can have them, and a refusal changes nothing.
void advise_huge_pages(std::string& body) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  if (body.capacity() < 2 * HUGE_PAGE) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t begin = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (start + body.capacity()) & ~(HUGE_PAGE - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// The awaiting coroutine's completion handler, type-erased; resumed on its own executor.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(Handler handler) : handler_(std::move(handler)) {}
  void complete(Outcome outcome) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      handler(std::move(outcome));
    });
  }

 private:
  Handler handler_;
};

}  // namespace

// One exchange: its easy handle, what it sends, and the answer as it arrives.
struct Transfer {
  const CurlApi& curl;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<const Body> upload;
  std::size_t upload_size = 0;
  std::size_t uploaded = 0;  // in all
  std::size_t piece = 0;     // the piece being sent, and how much of it went
  std::size_t piece_sent = 0;
  char error[CURL_ERROR_SIZE] = {};
  Response response;
  bool head_done = false;  // the final status line and all its headers arrived
  std::optional<std::string> write_failure;
  std::optional<std::string> refusal;  // the answer itself is refused, whatever its status
  std::size_t max_body = MAX_BODY_BYTES;
  std::unique_ptr<Completion> completion;
  Observer* observer = nullptr;

  explicit Transfer(const CurlApi& api) : curl(api) { response.body = std::make_shared<std::string>(); }
  ~Transfer() {
    if (easy != nullptr) curl.easy_cleanup(easy);
    if (header_list != nullptr) curl.slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::size_t filled = 0;
    const auto& pieces = t.upload->pieces;
    while (filled < size * count && t.piece < pieces.size()) {
      const std::string& piece = pieces[t.piece];
      const std::size_t n = std::min(size * count - filled, piece.size() - t.piece_sent);
      std::copy_n(piece.data() + t.piece_sent, n, buffer + filled);
      filled += n;
      t.piece_sent += n;
      if (t.piece_sent == piece.size()) {
        ++t.piece;
        t.piece_sent = 0;
      }
    }
    t.uploaded += filled;
    return filled;
  }

  // Called once per header line; a status line starts a new set (after 1xx answers).
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t.response.headers.clear();
      t.response.status = 0;
      t.head_done = false;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        unsigned status = 0;
        for (char c : line.substr(space + 1, 3)) {
          status = status * 10 + static_cast<unsigned>(c - '0');
        }
        t.response.status = static_cast<std::uint16_t>(status);
      }
      return line.size();
    }
    const std::string_view content = trim(line);
    if (content.empty()) {
      if (!t.head_done) {
        // libcurl's reading of the status line is the one that counts.
        long status = 0;
        if (t.curl.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
            status <= 999) {
          t.response.status = static_cast<std::uint16_t>(status);
        }
        if (t.response.status < 200) {
          return line.size();  // an informational answer; the real one follows
        }
        t.head_done = true;
        if ((t.refusal = t.refused_coding()) || (t.refusal = t.reserve_body())) {
          return 0;
        }
      }
      return line.size();
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
      t.response.headers.back().second.append(" ").append(content);  // an obsolete folded line
      return line.size();
    }
    const std::size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      t.response.headers.emplace_back(std::string(content.substr(0, colon)),
                                      std::string(trim(content.substr(colon + 1))));
    }
    return line.size();
  }

  // Only gzip is offered, once; libcurl would decode whatever codings it
  // knows, stacked as often as the answer lists them.
  std::optional<std::string> refused_coding() const {
    int gzip = 0;
    for (const auto& [name, value] : response.headers) {
      if (!iequals(name, "content-encoding")) {
        continue;
      }
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (coding.empty() || iequals(coding, "identity")) {
          continue;
        }
        if (!(iequals(coding, "gzip") || iequals(coding, "x-gzip")) || ++gzip > 1) {
          return "the answer's content coding '" + value + "' is not accepted (only one gzip is)";
        }
      }
    }
    return std::nullopt;
  }

  std::string too_large() const {
    constexpr std::size_t GIB = std::size_t{1} << 30;
    const std::string limit = max_body % GIB == 0 ? std::to_string(max_body / GIB) + " GiB"
                                                  : std::to_string(max_body >> 20) + " MiB";
    return "the answer body is larger than the limit of " + limit;
  }

  // One buffer for the whole body, sized from Content-Length when the body
  // arrives as it is stored (not compressed); a length past the limit is refused at once.
  std::optional<std::string> reserve_body() {
    const std::string* length = find_header(response.headers, "content-length");
    const std::string* encoding = find_header(response.headers, "content-encoding");
    if (length == nullptr) {
      return std::nullopt;
    }
    std::size_t bytes = 0;
    for (char c : *length) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      if (bytes > max_body / 10) {
        return too_large();
      }
      bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
    }
    if (bytes > max_body) {
      return too_large();
    }
    if (encoding != nullptr && !iequals(*encoding, "identity")) {
      return std::nullopt;
    }
    try {
      response.body->reserve(bytes + BODY_PADDING);
      advise_huge_pages(*response.body);
    } catch (const std::exception&) {
      // A length too large to hold is left for the body itself to prove.
    }
    return std::nullopt;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string& body = *t.response.body;
    if (size * count > t.max_body - body.size()) {
      t.refusal = t.too_large();
      return 0;
    }
    try {
      const std::size_t capacity = body.capacity();
      body.append(data, size * count);
      if (body.capacity() != capacity) {
        advise_huge_pages(body);  // a body without a length grows as it comes
      }
    } catch (const std::exception&) {
      t.write_failure = "out of memory while reading the answer body";
      return 0;
    }
    if (t.observer != nullptr) {
      t.observer->received(t.response.body->size());
    }
    return size * count;
  }

  // The result of the finished exchange.
  Outcome outcome(CURLcode code) {
    if (code == CURLE_OK && !write_failure) {
      std::string& body = *response.body;
      if (body.capacity() < body.size() + BODY_PADDING) {
        body.reserve(body.size() + BODY_PADDING);
      }
      return std::move(response);
    }
    if (refusal) {
      return tl::make_unexpected(std::move(*refusal));
    }
    std::string reason;
    if (write_failure) {
      reason = *write_failure;
    } else if (code == CURLE_OUT_OF_MEMORY && !head_done && uploaded == upload_size && error[0] == '\0') {
      // What libcurl says of an answer header line past its limit, with memory to spare.
      reason = "an answer header is too large (over 100 KiB on one line)";
    } else if (code == CURLE_SEND_FAIL_REWIND) {
      // libcurl wanted to send the request again on a new connection; we never do.
      reason = "connection closed before an answer arrived";
    } else if (error[0] != '\0') {
      reason = error;
    } else {
      reason = curl.easy_strerror(code);
    }
    if (head_done) {
      // The answer is there; only its body is unreadable, and what came of it is dropped.
      *response.body = std::string();
      response.body_error = std::move(reason);
      return std::move(response);
    }
    return tl::make_unexpected(std::move(reason));
  }
};

// One libcurl multi handle and everything Asio watches for it. Every
// curl_multi_* call and every libcurl callback runs on `strand_`.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const CurlApi& curl, const asio::any_io_executor& executor)
      : curl_(curl), strand_(asio::make_strand(executor)), timer_(strand_) {}

  ~Engine() { close_multi(); }

  static tl::expected<std::shared_ptr<Engine>, std::string> create(const CurlApi& curl,
                                                                  const asio::any_io_executor& executor) {
    auto engine = std::make_shared<Engine>(curl, executor);
    engine->multi_ = curl.multi_init();
    if (engine->multi_ == nullptr) {
      return tl::make_unexpected(std::string("cannot create a libcurl multi handle"));
    }
    Engine* self = engine.get();
    curl.multi_setopt(engine->multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl.multi_setopt(engine->multi_, CURLMOPT_SOCKETDATA, self);
    curl.multi_setopt(engine->multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer_change);
    curl.multi_setopt(engine->multi_, CURLMOPT_TIMERDATA, self);
    return engine;
  }

  // Counts one more exchange in; false once the engine has begun to close.
  bool try_enter() {
    std::lock_guard lock(mutex_);
    if (closing_) {
      return false;
    }
    ++active_;
    return true;
  }

  asio::awaitable<Outcome> perform(std::unique_ptr<Transfer> transfer) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [self = shared_from_this(), transfer = std::move(transfer)](auto handler) mutable {
          transfer->completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler));
          asio::post(self->strand_, [self, transfer = std::move(transfer)]() mutable { self->add(std::move(transfer)); });
        },
        asio::use_awaitable);
  }

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::uint64_t generation = 0;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
  };

  void add(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy;
    curl_.easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_.easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (const CURLMcode code = curl_.multi_add_handle(multi_, easy); code != CURLM_OK) {
      transfer->completion->complete(tl::make_unexpected(std::string(curl_.multi_strerror(code))));
      leave(1);
      return;
    }
    transfers_.emplace(easy, std::move(transfer));
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    static_cast<Engine*>(self)->watch(socket, what);
    return 0;
  }

  static int on_timer_change(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->set_timer(timeout_ms);
    return 0;
  }

  // libcurl closes its sockets through here, so a descriptor Asio still
  // watches is always let go before its number can be reused.
  static int on_close_socket(void* self, curl_socket_t socket) {
    static_cast<Engine*>(self)->forget(socket);
    return ::close(socket);
  }

  void watch(curl_socket_t socket, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(socket);
      return;
    }
    auto [it, inserted] = watches_.try_emplace(socket);
    Watch& w = it->second;
    if (inserted) {
      w.descriptor = std::make_unique<asio::posix::stream_descriptor>(strand_, socket);
      w.generation = ++generations_;
    }
    w.wanted = what;
    arm(socket, w);
  }

  void forget(curl_socket_t socket) {
    const auto it = watches_.find(socket);
    if (it == watches_.end()) {
      return;
    }
    boost::system::error_code ignored;
    it->second.descriptor->cancel(ignored);
    it->second.descriptor->release();
    watches_.erase(it);
  }

  void arm(curl_socket_t socket, Watch& w) {
    if ((w.wanted & CURL_POLL_IN) != 0 && !w.reading) {
      w.reading = true;
      w.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::bind_executor(strand_, [self = shared_from_this(), socket,
                                                             generation = w.generation](boost::system::error_code ec) {
                                 self->on_ready(socket, generation, CURL_CSELECT_IN, ec);
                               }));
    }
    if ((w.wanted & CURL_POLL_OUT) != 0 && !w.writing) {
      w.writing = true;
      w.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                               asio::bind_executor(strand_, [self = shared_from_this(), socket,
                                                             generation = w.generation](boost::system::error_code ec) {
                                 self->on_ready(socket, generation, CURL_CSELECT_OUT, ec);
                               }));
    }
  }

  void on_ready(curl_socket_t socket, std::uint64_t generation, int direction, boost::system::error_code ec) {
    const auto current = [&]() -> Watch* {
      const auto it = watches_.find(socket);
      return it != watches_.end() && it->second.generation == generation ? &it->second : nullptr;
    };
    Watch* w = current();
    if (w == nullptr) {
      return;  // let go of meanwhile; a later watch of the same number is not ours
    }
    (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (ec == asio::error::operation_aborted) {
      return;
    }
    int running = 0;
    curl_.multi_socket_action(multi_, socket, ec ? CURL_CSELECT_ERR : direction, &running);
    collect();
    if (Watch* still = current()) {
      arm(socket, *still);
    }
  }

  // Never calls libcurl from inside its own timer callback: the wait fires later, on the strand.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->multi_ != nullptr) {
        int running = 0;
        self->curl_.multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        self->collect();
      }
    }));
  }

  // Hands every finished exchange back to its coroutine.
  void collect() {
    int finished = 0;
    int queued = 0;
    while (multi_ != nullptr) {
      CURLMsg* message = curl_.multi_info_read(multi_, &queued);
      if (message == nullptr) {
        break;
      }
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_.multi_remove_handle(multi_, easy);
      const auto it = transfers_.find(easy);
      if (it == transfers_.end()) {
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      transfers_.erase(it);
      transfer->completion->complete(transfer->outcome(code));
      ++finished;
    }
    if (finished > 0) {
      leave(finished);
    }
  }

  // Once no exchange is left, the connections go and nothing stays armed.
  void leave(int count) {
    {
      std::lock_guard lock(mutex_);
      active_ -= count;
      if (active_ > 0) {
        return;
      }
      closing_ = true;
    }
    close_multi();
  }

  void close_multi() {
    if (multi_ != nullptr) {
      for (auto& [easy, transfer] : transfers_) {
        curl_.multi_remove_handle(multi_, easy);
      }
      transfers_.clear();
      curl_.multi_cleanup(multi_);
      multi_ = nullptr;
    }
    timer_.cancel();
    while (!watches_.empty()) {
      forget(watches_.begin()->first);
    }
  }

  const CurlApi& curl_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, Watch> watches_;
  std::uint64_t generations_ = 0;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::mutex mutex_;
  int active_ = 0;
  bool closing_ = false;
};

}  // namespace keltram_sdk::transport

namespace keltram_sdk {

std::size_t Transport::Body::size() const {
  std::size_t total = 0;
  for (const std::string& piece : pieces) {
    total += piece.size();
  }
  return total;
}

std::string Transport::Body::text() const {
  std::string joined;
  joined.reserve(size());
  for (const std::string& piece : pieces) {
    joined += piece;
  }
  return joined;
}

}  // namespace keltram_sdk

namespace keltram_sdk::transport {

void set_header(Headers& headers, std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

CurlTransport::CurlTransport(Settings settings) : settings_(std::move(settings)) {
  if (!settings_.extra_root_pem.empty()) {
    ca_bundle_.reserve(CA_BUNDLE_SIZE + 1 + settings_.extra_root_pem.size());
    ca_bundle_.append(reinterpret_cast<const char*>(CA_BUNDLE), CA_BUNDLE_SIZE);
    ca_bundle_ += '\n';
    ca_bundle_ += settings_.extra_root_pem;
  }
}

CurlTransport::~CurlTransport() = default;

namespace {

long to_milliseconds(std::chrono::nanoseconds timeout) {
  // libcurl reads 0 as "no limit"; the shortest limit it can keep is one millisecond.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

// Sets up `t` to send `request`; the reason when libcurl refuses a setting.
std::optional<std::string> configure(Transfer& t, const Request& request, const Settings& settings,
                                     std::string_view ca_bundle) {
  const CurlApi& curl = t.curl;
  t.easy = curl.easy_init();
  if (t.easy == nullptr) {
    return "cannot create a libcurl handle";
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl.slist_append(t.header_list, line.c_str());
    if (appended == nullptr) {
      return "out of memory";
    }
    t.header_list = appended;
  }
  // Otherwise libcurl announces bodies over 1 MiB with Expect: 100-continue and waits for a reply.
  if (curl_slist* appended = curl.slist_append(t.header_list, "Expect:")) {
    t.header_list = appended;
  } else {
    return "out of memory";
  }
  t.upload = request.body;
  t.upload_size = request.body->size();
  t.observer = request.observer;
  t.max_body = settings.max_body_bytes;
  curl_blob roots{};
  roots.data = const_cast<char*>(ca_bundle.data());
  roots.len = ca_bundle.size();
  roots.flags = CURL_BLOB_NOCOPY;
  const long timeout = to_milliseconds(settings.timeout);

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl.easy_setopt(t.easy, option, value);
    }
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_POST, 1L);
  // The body comes through a read callback with no way to rewind it, so
  // libcurl cannot silently send the request again when a reused connection
  // closes without an answer: an attempt reaches the gateway at most once.
  set(CURLOPT_READFUNCTION, &Transfer::on_read);
  set(CURLOPT_READDATA, &t);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload_size));
  set(CURLOPT_HTTPHEADER, t.header_list);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_ERRORBUFFER, t.error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_BUFFERSIZE, BUFFER_SIZE);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only the compiled-in roots (and the extra one): no system folder, no SSL_CERT_FILE.
  // libcurl copies the roots into every connection it opens, a quarter of a
  // MiB of fresh memory; a plain-HTTP origin never reads them.
  const bool plain_http = request.url.size() >= 7 && iequals(std::string_view(request.url).substr(0, 7), "http://");
  if (!plain_http) {
    set(CURLOPT_CAINFO_BLOB, &roots);
  } else {
    // Plain HTTP goes to a loopback gateway only; through a proxy the key would
    // cross to it in clear text. An https origin keeps the environment's proxy
    // (a CONNECT tunnel: the key stays inside TLS).
    set(CURLOPT_PROXY, "");
  }
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (code != CURLE_OK) {
    return std::string("libcurl refused a setting: ") + curl.easy_strerror(code);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<tl::expected<Response, std::string>> CurlTransport::post(Request request) {
  const auto curl = curl_api();
  if (!curl) {
    co_return tl::make_unexpected(curl.error());
  }
  // Nothing is sent that could not be read.
  if (auto json = json_library::load(); !json) {
    co_return tl::make_unexpected(json.error());
  }
  auto transfer = std::make_unique<Transfer>(**curl);
  const std::string_view roots = ca_bundle_.empty()
                                     ? std::string_view(reinterpret_cast<const char*>(CA_BUNDLE), CA_BUNDLE_SIZE)
                                     : std::string_view(ca_bundle_);
  if (auto refused = configure(*transfer, request, settings_, roots)) {
    co_return tl::make_unexpected(std::move(*refused));
  }
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mutex_);
    engine = engine_.lock();
    if (!engine || !engine->try_enter()) {
      auto created = Engine::create(**curl, executor);
      if (!created) {
        co_return tl::make_unexpected(std::move(created.error()));
      }
      engine = std::move(*created);
      engine->try_enter();
      engine_ = engine;
    }
  }
  co_return co_await engine->perform(std::move(transfer));
}

asio::awaitable<void> CurlTransport::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace keltram_sdk::transport
