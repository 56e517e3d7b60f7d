#include "wire/curl/exchange.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <tuple>

#include <fmt/format.h>
#include <keltram_sdk/error.hpp>
#include <zelto_util/decimal.hpp>
#include <zelto_util/system_error.hpp>

#include "api_error.hpp"
#include "headers.hpp"
#include "records.hpp"

namespace keltram_sdk::transport {

namespace {

// libcurl's read size per call; large answers are hundreds of MiB.
constexpr long BUFFER_SIZE = 512 * 1024;

// A first touch of fresh memory costs one page fault per 4 KiB: a large body
// asks for huge pages, which take 512 times fewer. Only the aligned inside of
// the buffer can have them, and a refusal changes nothing.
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

// "localhost" at a plain-http origin, pinned to the loopback addresses so that
// no resolver (a hosts file, DNS) is ever asked where the key should go. A
// numeric origin is never looked up. Returns the entry for CURLOPT_RESOLVE.
HttpErrorCode code_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:
      return HttpErrorCode::connect;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpErrorCode::resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpErrorCode::proxy;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpErrorCode::tls_verification;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorCode::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorCode::body_limit;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorCode::content_coding;
    default:
      return HttpErrorCode::other;
  }
}

std::optional<std::string> loopback_pin(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> pin;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && iequals(host, "localhost")) {
    pin = std::string(host) + ":" + port + ":127.0.0.1,[::1]";
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return pin;
}

long to_milliseconds(std::chrono::nanoseconds timeout) {
  // libcurl reads 0 as "no limit"; the shortest limit it can keep is one millisecond.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

// The host and port of `url` as libcurl reads them, the port its scheme's
// default when the URL names none.
std::pair<std::string, std::string> host_and_port(const std::string& url) {
  std::pair<std::string, std::string> parts;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return parts;
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts.first = host;
    }
    if (curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.second = port;
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return parts;
}

}  // namespace

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
  if (pinned != nullptr) curl_slist_free_all(pinned);
}

std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t filled = t.upload->read(t.uploaded, {buffer, size * count});
  t.uploaded += filled;
  return filled;
}

// Called once per header line; a status line starts a new set (after 1xx answers).
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.spool.reset();
    t.response.status = 0;
    t.head_done = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      t.response.status = zelto_util::parse_decimal<std::uint16_t>(line.substr(space + 1, 3)).value_or(0);
    }
    return line.size();
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    if (!t.head_done) {
      // libcurl's reading of the status line is the one that counts.
      long status = 0;
      if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 && status <= 999) {
        t.response.status = static_cast<std::uint16_t>(status);
      }
      if (t.response.status < 200) {
        return line.size();  // an informational answer; the real one follows
      }
      t.head_done = true;
      if ((t.refusal = t.refused_coding())) {
        return 0;
      }
      t.open_spool();
      if ((t.refusal = t.reserve_body())) {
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
// knows, stacked as often as the answer lists them, in either header.
std::optional<Failure> Transfer::refused_coding() const {
  int gzip = 0;
  const auto refused = [](const std::string& value) {
    return Failure{"the answer's content coding '" + value + "' is not accepted (only one gzip is)",
                   HttpErrorCode::content_coding};
  };
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "transfer-encoding")) {
      // Framing is all a transfer coding may do here: chunked, nothing else.
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!coding.empty() && !iequals(coding, "chunked")) {
          return refused(value);
        }
      }
      continue;
    }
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
        return refused(value);
      }
    }
  }
  return std::nullopt;
}

Failure Transfer::too_large() const {
  constexpr std::size_t GIB = std::size_t{1} << 30;
  const std::string limit =
      max_body % GIB == 0 ? std::to_string(max_body / GIB) + " GiB" : std::to_string(max_body >> 20) + " MiB";
  return Failure{"the answer body is larger than the limit of " + limit, HttpErrorCode::body_limit};
}

// One buffer for the whole body, sized from Content-Length when the body
// arrives as it is stored (not compressed); a length past the limit is refused at once.
std::optional<Failure> Transfer::reserve_body() {
  const std::string* length = find_header(response.headers, "content-length");
  const std::string* encoding = find_header(response.headers, "content-encoding");
  if (length == nullptr) {
    return std::nullopt;
  }
  if (length->empty() || length->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const auto bytes = zelto_util::parse_decimal<std::size_t>(*length);
  if (!bytes || *bytes > max_body) {
    return too_large();  // past the limit, or past any size at all
  }
  if (encoding != nullptr && !iequals(*encoding, "identity")) {
    return std::nullopt;
  }
  body_length = bytes;
  if (spool) {
    return std::nullopt;  // its bytes go to the file
  }
  try {
    response.body->reserve(*bytes + JSON_PADDING);
    advise_huge_pages(*response.body);
  } catch (const std::exception&) {
    // A length too large to hold is left for the body itself to prove.
  }
  return std::nullopt;
}

// A 2xx answer's body goes to an unnamed file in the folder asked for, when
// one can be made there; otherwise it is held in memory as any other.
void Transfer::open_spool() {
  spool.reset();
  received = 0;
  if (spool_folder.empty() || response.status < 200 || response.status > 299) {
    return;
  }
  if (auto opened = Transport::SpooledBody::open(spool_folder)) {
    spool = std::move(*opened);
  }
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (n > t.max_body - t.received) {
    t.refusal = t.too_large();
    return 0;
  }
  if (t.spool) {
    if (const int error = t.spool->append(std::string_view(data, n)); error != 0) {
      t.write_failure =
          fmt::format("cannot write the answer body in {}: {}", t.spool_folder, zelto_util::os_error_text(error));
      return 0;
    }
  } else {
    std::string& body = *t.response.body;
    try {
      const std::size_t capacity = body.capacity();
      body.append(data, n);
      if (body.capacity() != capacity) {
        advise_huge_pages(body);  // a body without a length grows as it comes
      }
    } catch (const std::exception&) {
      t.write_failure = "out of memory while reading the answer body";
      return 0;
    }
  }
  t.received += n;
  if (t.observer != nullptr) {
    // The caller's code, called from libcurl's: nothing may be thrown through C.
    try {
      t.observer->received(t.received, t.body_length);
    } catch (const std::exception& e) {
      t.write_failure = fmt::format("the observer threw: {}", e.what());
      return 0;
    } catch (...) {
      t.write_failure = "the observer threw an exception";
      return 0;
    }
  }
  return size * count;
}

CURLcode Transfer::on_ssl_context(CURL* easy, void* ssl_ctx, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  if (const CURLcode code = TrustedRoots::install(easy, ssl_ctx, const_cast<TrustedRoots*>(t.roots));
      code != CURLE_OK) {
    return code;
  }
  return record_verification(ssl_ctx, t.verdict) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

// A failure that names its cause and the way out, where libcurl's text would
// leave the user guessing: which proxy failed and how, or what was wrong with
// the gateway's certificate.
std::optional<Failure> Transfer::named_failure(CURLcode code, const std::string& curl_text) const {
  long tunnel = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (proxy) {
    const std::string& shown = proxy->shown;
    const std::string from = fmt::format("the proxy {} (from {})", shown, proxy->variable);
    // A SOCKS proxy says so in its own terms, which libcurl keeps apart.
    long socks = CURLPX_OK;
    if (code == CURLE_PROXY) {
      curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &socks);
    }
    if (tunnel == 407 || socks == CURLPX_NO_AUTH || socks == CURLPX_USER_REJECTED) {
      const std::string_view status = tunnel == 407 ? " (407 Proxy Authentication Required)" : "";
      if (proxy->user_info.empty()) {
        const std::string scheme = shown.substr(0, shown.find("://") + 3);
        return Failure{fmt::format("{} asks for credentials{}; give them in its URL: {}USER:PASSWORD@{}", from, status,
                                   scheme, shown.substr(scheme.size())),
                       HttpErrorCode::proxy};
      }
      return Failure{fmt::format("{} refused the credentials in its URL{}", from, status), HttpErrorCode::proxy};
    }
    if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
      const auto status = static_cast<std::uint16_t>(std::clamp(tunnel, 0L, 999L));
      return Failure{
          fmt::format("{} refused the tunnel to {}:{} ({} {})", from, host, port, status, reason_phrase(status)),
          HttpErrorCode::proxy};
    }
    if (tunnel == 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY)) {
      return Failure{fmt::format("cannot reach {}: {}", from, curl_easy_strerror(code)), HttpErrorCode::proxy};
    }
    if (tunnel == 0 && proxy->shown.starts_with("https://")) {
      return std::nullopt;  // a refusal of the proxy's own certificate is libcurl's to tell
    }
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR) {
    if (auto text = describe_refusal(*verdict, host, curl_text)) {
      return Failure{std::move(*text), HttpErrorCode::tls_verification};
    }
  }
  if (code == CURLE_SSL_CONNECT_ERROR) {
    if (auto text = describe_plain_answer(curl_text)) {
      return Failure{std::move(*text), code_of(code)};
    }
  }
  return std::nullopt;
}

Outcome Transfer::outcome(CURLcode code) {
  if (code == CURLE_OK && !write_failure && spool) {
    if (const int error = spool->map(); error != 0) {
      write_failure = fmt::format("cannot map the answer body: {}", zelto_util::os_error_text(error));
    } else {
      response.spooled = std::move(spool);
      return std::move(response);
    }
  }
  if (code == CURLE_OK && !write_failure) {
    std::string& body = *response.body;
    if (body.capacity() < body.size() + JSON_PADDING) {
      body.reserve(body.size() + JSON_PADDING);
    }
    return std::move(response);
  }
  if (refusal) {
    return tl::make_unexpected(std::move(*refusal));
  }
  std::string reason;
  HttpErrorCode kind = code_of(code);
  if (write_failure) {
    kind = HttpErrorCode::other;
    reason = *write_failure;
  } else if (code == CURLE_OUT_OF_MEMORY && !head_done && uploaded == upload_size && error[0] == '\0') {
    // What libcurl says of an answer header line past its limit, with memory to spare.
    reason = "an answer header is too large (over 100 KiB on one line)";
  } else if (code == CURLE_SEND_FAIL_REWIND) {
    // libcurl wanted to send the request again on a new connection; we never do.
    reason = "connection closed before an answer arrived";
  } else if (auto named = named_failure(code, error)) {
    return tl::make_unexpected(std::move(*named));
  } else if (error[0] != '\0') {
    reason = proxy ? without_credentials(error, *proxy) : std::string(error);
  } else {
    reason = curl_easy_strerror(code);
  }
  if (head_done) {
    // The answer is there; only its body is unreadable, and what came of it is dropped.
    *response.body = std::string();
    response.body_error = Failure{std::move(reason), kind};
    return std::move(response);
  }
  return tl::make_unexpected(Failure{std::move(reason), kind});
}

std::optional<Failure> configure(Transfer& t, const Request& request, const Settings& settings,
                                 const TrustedRoots& roots) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) {
    return Failure{"cannot create a libcurl handle"};
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl_slist_append(t.header_list, line.c_str());
    if (appended == nullptr) {
      return Failure{"out of memory"};
    }
    t.header_list = appended;
  }
  // Otherwise libcurl announces bodies over 1 MiB with Expect: 100-continue and waits for a reply.
  if (curl_slist* appended = curl_slist_append(t.header_list, "Expect:")) {
    t.header_list = appended;
  } else {
    return Failure{"out of memory"};
  }
  t.upload = request.body;
  t.spool_folder = request.spool_folder;
  t.upload_size = request.body->size();
  t.observer = request.observer;
  t.max_body = settings.max_body_bytes;
  const long timeout = to_milliseconds(settings.timeout);

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(t.easy, option, value);
    }
  };
  set(CURLOPT_URL, request.url.c_str());
  std::tie(t.host, t.port) = host_and_port(request.url);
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
  set(CURLOPT_UPLOAD_BUFFERSIZE, BUFFER_SIZE);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const bool plain_http = request.url.size() >= 7 && iequals(std::string_view(request.url).substr(0, 7), "http://");
  if (plain_http) {
    // Plain HTTP goes to a loopback gateway only; through a proxy the key would
    // cross to it in clear text. An https origin keeps the environment's proxy
    // (a CONNECT tunnel: the key stays inside TLS).
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "");
    if (const auto pin = loopback_pin(request.url)) {
      curl_slist* appended = curl_slist_append(t.pinned, pin->c_str());
      if (appended == nullptr) {
        return Failure{"out of memory"};
      }
      t.pinned = appended;
      set(CURLOPT_RESOLVE, t.pinned);
    }
  } else {
    // Decided here as libcurl would decide it, so that a failure can say
    // which proxy it was; libcurl then reads no proxy variable itself. A value
    // it could not use stops the exchange: never a direct connection instead.
    auto proxy = proxy_for(request.url, settings.environment);
    if (!proxy) {
      return Failure{std::move(proxy.error()), HttpErrorCode::proxy};
    }
    t.proxy = std::move(*proxy);
    set(CURLOPT_PROXY, t.proxy ? t.proxy->url.c_str() : "");
    set(CURLOPT_NOPROXY, "");
  }
  // Only the compiled-in roots (and the extra one), handed over by the
  // context callback: libcurl's default file and folder are switched off.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  t.roots = &roots;
  set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
  set(CURLOPT_SSL_CTX_DATA, &t);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (code != CURLE_OK) {
    return Failure{std::string("libcurl refused a setting: ") + curl_easy_strerror(code)};
  }
  return std::nullopt;
}

}  // namespace keltram_sdk::transport
