// A gateway for benchmarks: answers every POST from memory with one fixed
// answer per path, so that the measured time is the client's, not the
// server's. HTTP/1.1 on 127.0.0.1, keep-alive, one thread per connection.
//
//   bench_gateway --port-file FILE [--image-mib N | --image-kib N] [--video-mib N] [--chat-mib N | --chat-blocks N]
//                 [--record FILE] [--tls-root PREFIX | --tls-self-signed 1] [--delay-ms N]
//
// With --tls-root, it speaks TLS with a certificate for 127.0.0.1 issued at
// start by the authority in PREFIX.pem and PREFIX.key; with --tls-self-signed,
// with a self-signed one that no client trusts.
//
// /oru/v1/chat answers a short chat reply (with --chat-mib, one whose text is N
// MiB of escaped lines; with --chat-blocks, one of N blocks of one letter each);
// /oru/v1/images/generate answers one
// image of N MiB (default 16; --image-kib: N KiB) as Base64; /oru/v1/video/generate one video of
// --video-mib MiB (default 1), made as it is sent, never held. The chosen port goes to --port-file
// once the server listens; with --record, every request body overwrites FILE,
// so another client can post exactly the same bytes. With --delay-ms, each
// answer goes out N ms after its request arrived, as a gateway that takes its
// time (connections wait side by side).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <testing/tls_identity.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <zelto_util/base64.hpp>

namespace {

struct Answer {
  std::string head;
  std::string body;
};

struct Config {
  std::string port_file;
  std::string record;
  std::string tls_root;
  bool tls_self_signed = false;
  std::size_t image_bytes = std::size_t{16} << 20;
  std::size_t chat_bytes = 0;   // 0: the short reply
  std::size_t chat_blocks = 0;  // 0: one block
  std::chrono::milliseconds delay{0};
  std::size_t video_bytes = std::size_t{1} << 20;
};

// A video answer sent as its head, `repeats` times `chunk`, then `tail`: the
// Base64 text of the same bytes over and over, held once.
struct VideoAnswer {
  std::string head;
  std::string chunk;
  std::size_t repeats = 0;
  std::string tail;
};

Answer chat_answer;
Answer image_answer;
Answer not_found;
VideoAnswer video_answer;
Config config;
std::mutex record_mutex;
SSL_CTX* tls = nullptr;

Answer make_answer(int status, std::string body) {
  Answer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: application/json\r\nX-ORU-Request-Id: bench\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  a.body = std::move(body);
  return a;
}

// Bytes that do not compress and are not all one symbol once encoded.
std::string image_payload(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x >> 56);
  }
  return bytes;
}

// A chat answer whose text is about `text_bytes` long: lines of prose, each
// line feed escaped as JSON writes it.
Answer make_long_chat_answer(std::size_t text_bytes) {
  constexpr std::string_view LINE = "The quick brown fox jumps over the lazy dog, and \\\"the dog\\\" sleeps on.\\n";
  std::string body = R"({"id":"c1","model":"claude-sonnet-5","content":[{"type":"text","text":")";
  body.reserve(body.size() + text_bytes + text_bytes / 8 + 256);
  for (std::size_t text = 0; text < text_bytes; text += LINE.size() - 3) {
    body += LINE;
  }
  body += R"("}],"usage":{"input_tokens":1,"output_tokens":2,"cost_ticks":3},"stop_reason":"end_turn"})";
  return make_answer(200, std::move(body));
}

// A chat answer of `blocks` tiny text blocks: the most records for the fewest bytes.
Answer make_many_blocks_answer(std::size_t blocks) {
  constexpr std::string_view BLOCK = R"({"type":"text","text":"a"})";
  std::string body = R"({"id":"c1","model":"claude-sonnet-5","content":[)";
  body.reserve(body.size() + blocks * (BLOCK.size() + 1) + 2);
  for (std::size_t i = 0; i < blocks; ++i) {
    if (i > 0) {
      body += ',';
    }
    body += BLOCK;
  }
  body += "]}";
  return make_answer(200, std::move(body));
}

Answer make_image_answer(std::size_t image_bytes) {
  const std::string head = R"({"images":[{"base64":")";
  const std::string tail = R"(","format":"png","index":0}],"model":"grok-imagine-image","cost_ticks":12})";
  const std::string bytes = image_payload(image_bytes);
  std::string body;
  body.resize(head.size() + zelto_util::base64::encoded_size(bytes.size()) + tail.size());
  std::memcpy(body.data(), head.data(), head.size());
  zelto_util::base64::encode_into(bytes, body.data() + head.size());
  std::memcpy(body.data() + body.size() - tail.size(), tail.data(), tail.size());
  return make_answer(200, std::move(body));
}

VideoAnswer make_video_answer(std::size_t video_bytes) {
  constexpr std::size_t CHUNK = 3 << 18;  // whole Base64 groups
  const std::string bytes = image_payload(CHUNK);
  VideoAnswer video;
  video.chunk = zelto_util::base64::encode(bytes);
  video.repeats = video_bytes / CHUNK;
  const std::string body_head = R"({"videos":[{"base64":")";
  const std::string body_tail = zelto_util::base64::encode(std::string_view(bytes).substr(0, video_bytes % CHUNK)) +
                                R"(","format":"mp4","size_bytes":)" + std::to_string(video_bytes) +
                                R"(,"index":0}],"model":"grok-imagine-video","cost_ticks":12})";
  const std::size_t length = body_head.size() + video.repeats * video.chunk.size() + body_tail.size();
  video.head = make_answer(200, std::string()).head;
  video.head.replace(video.head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(length));
  video.head += body_head;
  video.tail = body_tail;
  return video;
}

bool write_all(int fd, std::string_view a, std::string_view b) {
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, part, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= part->iov_len) {
      left -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + left;
      part->iov_len -= left;
    }
  }
  return true;
}

// One accepted connection, plain or TLS.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t read(char* buffer, std::size_t size) {
    if (ssl == nullptr) {
      return ::read(fd, buffer, size);
    }
    const int n = SSL_read(ssl, buffer, static_cast<int>(size));
    return n > 0 ? n : -1;
  }

  bool write(std::string_view head, std::string_view body) {
    if (ssl == nullptr) {
      return write_all(fd, head, body);
    }
    for (std::string_view part : {head, body}) {
      while (!part.empty()) {
        const int n = SSL_write(ssl, part.data(), static_cast<int>(std::min<std::size_t>(part.size(), 1 << 30)));
        if (n <= 0) {
          return false;
        }
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  void close() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    ::close(fd);
  }
};

std::size_t content_length(std::string_view head) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view NAME = "content-length:";
    if (line.size() > NAME.size() && strncasecmp(line.data(), NAME.data(), NAME.size()) == 0) {
      return std::strtoull(std::string(line.substr(NAME.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

void serve(int fd) {
  Connection connection{fd, nullptr};
  if (tls != nullptr) {
    connection.ssl = SSL_new(tls);
    if (connection.ssl == nullptr || SSL_set_fd(connection.ssl, fd) != 1 || SSL_accept(connection.ssl) != 1) {
      connection.close();  // a client that refused the certificate
      return;
    }
  }
  std::string in;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = connection.read(buffer, sizeof buffer);
      if (n <= 0) {
        connection.close();
        return;
      }
      in.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = in.substr(0, end + 4);
    const std::size_t length = content_length(head);
    while (in.size() < head.size() + length) {
      const ssize_t n = connection.read(buffer, sizeof buffer);
      if (n <= 0) {
        connection.close();
        return;
      }
      in.append(buffer, static_cast<std::size_t>(n));
    }
    if (!config.record.empty()) {
      std::lock_guard lock(record_mutex);
      std::ofstream(config.record, std::ios::binary | std::ios::trunc) << in.substr(head.size(), length);
    }
    in.erase(0, head.size() + length);
    if (config.delay.count() > 0) {
      std::this_thread::sleep_for(config.delay);
    }
    const std::string_view target = std::string_view(head).substr(head.find(' ') + 1);
    if (target.starts_with("/oru/v1/video/generate ")) {
      bool sent = connection.write(video_answer.head, {});
      for (std::size_t i = 0; sent && i < video_answer.repeats; ++i) {
        sent = connection.write(video_answer.chunk, {});
      }
      if (!sent || !connection.write(video_answer.tail, {})) {
        connection.close();
        return;
      }
      continue;
    }
    const Answer& answer = target.starts_with("/oru/v1/chat ")              ? chat_answer
                           : target.starts_with("/oru/v1/images/generate ") ? image_answer
                           : target.starts_with("/oru/v1/images/edit ")     ? image_answer
                                                                            : not_found;
    if (!connection.write(answer.head, answer.body)) {
      connection.close();
      return;
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A certificate for 127.0.0.1, valid for a day: issued by the authority at
// `root` (PEM files root.pem and root.key), or self-signed when `root` is empty.
SSL_CTX* tls_context(const std::string& root) {
  testing_support::TlsIdentity identity;
  try {
    if (root.empty()) {
      identity = testing_support::make_self_signed({}, {"127.0.0.1"});
    } else {
      identity = testing_support::make_issued({read_file(root + ".pem"), read_file(root + ".key")}, {}, {"127.0.0.1"});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_gateway: cannot make a TLS certificate from %s: %s\n",
                 root.empty() ? "nothing" : root.c_str(), e.what());
    std::exit(1);
  }
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (cert == nullptr || key == nullptr || context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1) {
    std::fprintf(stderr, "bench_gateway: cannot make a TLS certificate\n");
    std::exit(1);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port-file") {
      config.port_file = argv[i + 1];
    } else if (flag == "--record") {
      config.record = argv[i + 1];
    } else if (flag == "--tls-root") {
      config.tls_root = argv[i + 1];
    } else if (flag == "--tls-self-signed") {
      config.tls_self_signed = std::string_view(argv[i + 1]) == "1";
    } else if (flag == "--image-mib") {
      config.image_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    } else if (flag == "--image-kib") {
      config.image_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 10;
    } else if (flag == "--video-mib") {
      config.video_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    } else if (flag == "--chat-mib") {
      config.chat_bytes = std::strtoull(argv[i + 1], nullptr, 10) << 20;
    } else if (flag == "--chat-blocks") {
      config.chat_blocks = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--delay-ms") {
      config.delay = std::chrono::milliseconds(std::strtoll(argv[i + 1], nullptr, 10));
    } else {
      std::fprintf(stderr, "bench_gateway: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (config.port_file.empty()) {
    std::fprintf(
        stderr,
        "usage: bench_gateway --port-file FILE [--image-mib N | --image-kib N] [--video-mib N] "
        "[--chat-mib N | --chat-blocks N] [--record FILE] [--tls-root PREFIX | --tls-self-signed 1] [--delay-ms N]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (!config.tls_root.empty() || config.tls_self_signed) {
    tls = tls_context(config.tls_root);
  }
  chat_answer =
      make_answer(200, R"({"id":"c1","model":"claude-sonnet-5","content":[{"type":"text","text":"Hello there"}],)"
                       R"("usage":{"input_tokens":1,"output_tokens":2,"cost_ticks":3},"stop_reason":"end_turn"})");
  if (config.chat_bytes > 0) {
    chat_answer = make_long_chat_answer(config.chat_bytes);
  } else if (config.chat_blocks > 0) {
    chat_answer = make_many_blocks_answer(config.chat_blocks);
  }
  image_answer = make_image_answer(config.image_bytes);
  video_answer = make_video_answer(config.video_bytes);
  not_found = make_answer(404, R"({"error":{"message":"no such path","code":"not_found"}})");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("bench_gateway");
    return 1;
  }
  {
    std::ofstream port(config.port_file + ".part");
    port << ntohs(address.sin_port) << '\n';
  }
  std::rename((config.port_file + ".part").c_str(), config.port_file.c_str());
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd).detach();
  }
}
