// Company networks: an extra root from ORU_EXTRA_CA_FILE, proxies from the
// environment, and failures that name their cause, against the fake gateway
// over https and against real proxies (Debian's squid and mitmproxy) started
// here on 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>
#include <testing/raw_server.hpp>
#include <testing/tls_identity.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::TlsIdentity;

namespace {

// The gateway's canned chat answer. Its one text part is "Hello", so a run that got through prints
// "Hello" and a newline, which is what the tests compare standard output with.
const std::string CHAT = R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})";
// The ending expected where the issuer is not a trusted root. It holds no newline, so the
// expectations that use it add their own; the failures over dates, names or a non-authority issuer
// are expected without it.
const std::string HINT = "; if your network inspects TLS, set ORU_EXTRA_CA_FILE to its root certificate";

// A port nothing listens on at the moment it is returned.
std::uint16_t free_port() {
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and
  // getsockname reads back which it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The kernel fills in the port in network byte order. Callers put the number in URLs and command
  // lines, so it is turned to host order here.
  return ntohs(address.sin_port);
}

// Takes the full path of one program and asks whether this process may execute it; the PATH
// variable is not searched.
bool on_path(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// A server program run for one test in a process group of its own, its
// output read until it says it is ready; the whole group is killed at the end.
class Component {
 public:
  // Empty, with the reason in `why`, when it cannot start or never gets ready.
  static std::unique_ptr<Component> start(const std::vector<std::string>& argv, const std::string& ready,
                                          std::string& why) {
    // Both ends close on exec. The child keeps only the copies dup2 puts on descriptors 1 and 2,
    // which do not carry that flag, so the read end reports end of file once the last process
    // holding them is gone.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      why = "no pipe";
      return nullptr;
    }
    // Made before fork: the child of a threaded process may only call what is async-signal-safe.
    std::vector<char*> args;
    // The array borrows the strings' own memory, so argv must stay alive and unchanged until the
    // fork. The cast is there because execve takes pointers to non-const char, though it does not
    // write through them.
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    // execve finds the end of the argument list by this null pointer, and the end of the
    // environment by the one pushed below.
    args.push_back(nullptr);
    // Python holds its output in a buffer when it goes to a pipe: mitmdump's
    // ready line would come only at its exit.
    std::string unbuffered = "PYTHONUNBUFFERED=1";
    std::vector<char*> env{unbuffered.data()};
    for (char** e = environ; *e != nullptr; ++e) {
      env.push_back(*e);
    }
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child makes only direct system calls, then becomes the server. execve does not search
    // PATH, so argv[0] must be a full path. If it fails the child exits with 127, and a caller
    // waiting for a ready text sees the pipe end without it.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end by now; were it still open, a server that exits
    // early would never bring end of file and the loop below would wait out its whole deadline.
    // From here the object owns the process and the read end, so each return cleans up through the
    // destructor.
    std::unique_ptr<Component> component(new Component(pid, pipe_fds[0]));
    // Python and squid take seconds to start on a busy machine; the bound only ends a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The search runs over all output so far, because the ready text may arrive split between two
    // reads. An empty text is found at position 0, so the loop is not entered and start returns at
    // once, which start_listening relies on.
    while (component->output_.find(ready) == std::string::npos) {
      // Worked out anew on each pass, so that a server which keeps talking without getting ready
      // cannot stretch the wait beyond the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{component->fd_, POLLIN, 0};
      char buffer[4096];
      const ssize_t n =
          left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0 ? ::read(component->fd_, buffer, sizeof buffer) : 0;
      // Zero stands for a passed deadline, a poll that timed out or failed, and end of file; a
      // negative value is a failed read. All of them end the wait the same way, with the output so
      // far as the explanation.
      if (n <= 0) {
        why = fmt::format("{} did not get ready; it said: {}", argv[0], component->output_);
        return nullptr;
      }
      component->output_.append(buffer, static_cast<std::size_t>(n));
    }
    // Drained from now on, so that a chatty log never blocks it.
    component->drain_ = std::thread([fd = component->fd_] {
      // The thread holds only the descriptor's number and throws away what it reads. It stops at
      // end of file or on an error, so the destructor must kill the server before joining it.
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return component;
  }

  // For a server that says nothing when it is ready: ready once `port` on
  // 127.0.0.1 takes a connection. Empty, with the reason in `why`, when it
  // exits first or never listens.
  static std::unique_ptr<Component> start_listening(const std::vector<std::string>& argv, std::uint16_t port,
                                                    std::string& why) {
    // With an empty ready text this returns right after the fork, with the drain thread already
    // running. The program may not have reached its exec yet, so the loop below finds out whether
    // it lives and listens.
    std::unique_ptr<Component> component = start(argv, "", why);
    if (!component) {
      return nullptr;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (true) {
      // Each try takes a new socket, since the state of one whose connect failed is not something
      // to build on. Nothing is sent: the server just sees a connection that closes again.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (taken) {
        return component;
      }
      int status = 0;
      // WNOHANG makes this a glance and not a wait: 0 means still running, and the process's own
      // id means that it has ended and is now reaped.
      if (::waitpid(component->pid_, &status, WNOHANG) == component->pid_) {
        // A reaped id may be given to another process, so it is forgotten here; the destructor
        // then skips its kill and its wait.
        component->pid_ = -1;
        why = fmt::format("{} exited before it listened on port {}", argv[0], port);
        return nullptr;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        why = fmt::format("{} did not listen on port {}", argv[0], port);
        return nullptr;
      }
      // Its start is a matter of milliseconds: each try gives it the processor first.
      std::this_thread::yield();
    }
  }

  // The order matters. Killing the group closes the write ends of the pipe, which gives the drain
  // thread its end of file, so the join can return. The descriptor is closed last, so that the
  // thread never reads from a number already closed or reused. A component that never got ready
  // has no drain thread to join.
  ~Component() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) {
      drain_.join();
    }
    ::close(fd_);
  }

 private:
  // Parent and child both set the group, so it exists whichever of them runs first. Without the
  // parent's call, a kill of the group soon after the fork could find no such group.
  Component(pid_t pid, int fd) : pid_(pid), fd_(fd) { ::setpgid(pid, pid); }
  // The server's process id and, as it leads its own group, the group's id too. It is -1 once
  // start_listening has reaped it.
  pid_t pid_;
  int fd_;
  // What the server said up to its ready text, kept for the failure message. Nothing is added once
  // the drain thread runs, so the two never share it.
  std::string output_;
  std::thread drain_;
};

// The recorded request with its one random header masked, to compare two sendings.
std::string comparable(const testing_support::RecordedRequest& request) {
  // Only the header's value is replaced, up to but not including the line's end: "Idempotency-Key:
  // abc" becomes "Idempotency-Key: *". A head without that exact spelling stays as it is, so a
  // header lost or respelled on the way still shows as a difference.
  std::string head = request.head;
  const auto key = head.find("Idempotency-Key: ");
  if (key != std::string::npos) {
    const auto end = head.find("\r\n", key);
    head.replace(key, end - key, "Idempotency-Key: *");
  }
  return head + request.body;
}

// `chat hi` with `variable` set to `value` fails with `err` alone.
void expect_chat_failure(Sandbox& sandbox, const std::string& variable, const std::string& value,
                         const std::string& err) {
  // The variable stays set afterwards. A caller that loops over values of one variable overwrites
  // it each time; one that changes variables must unset the old one itself.
  sandbox.set_env(variable, value);
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
}

// Each test gets its own authority and sandbox. The authority's certificate is written to a file,
// but the program is not told of it: a test that wants it trusted sets ORU_EXTRA_CA_FILE to
// authority_file itself, which lets others start from the untrusted state.
class Networks : public ::testing::Test {
 protected:
  Networks() : authority(testing_support::make_authority()) {
    sandbox.set_key();
    authority_file = sandbox.root() + "/authority.pem";
    testing_support::write_file(authority_file, authority.cert_pem);
  }

  // A gateway over https whose certificate `authority` issued for 127.0.0.1.
  std::unique_ptr<FakeGateway> tls_gateway() {
    // The certificate names the address and no host name, since the sandbox is pointed at
    // 127.0.0.1. Checks of issuer, date and name can therefore all pass once the authority is
    // trusted.
    auto gateway = std::make_unique<FakeGateway>(testing_support::make_issued(authority, {}, {"127.0.0.1"}));
    // A default and not a queued answer, because some tests send several requests to the same
    // gateway.
    gateway->set_default(Answer::json(200, CHAT));
    sandbox.set_base_url(gateway->url());
    return gateway;
  }

  // Holds the private key as well as the certificate, so that tests can issue further
  // certificates, such as an expired one or one for other names.
  TlsIdentity authority;
  std::string authority_file;
  Sandbox sandbox;
};

}  // namespace

// The gateway here speaks plain HTTP, so no certificate would be needed to reach it. The command
// must stop all the same, which shows that a bad file is not passed over when TLS is not in use.
TEST_F(Networks, TheExtraRootFileIsCheckedBeforeAnythingIsSent) {
  FakeGateway gateway;
  sandbox.set_base_url(gateway.url());
  const std::string dir = sandbox.root();
  testing_support::write_file(dir + "/empty.pem", "");
  testing_support::write_file(dir + "/garbled.pem",
                              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // Well-formed PEM of the wrong kind: a private key, not a certificate.
  testing_support::write_file(dir + "/key.pem", authority.key_pem);
  // The file begins with a good certificate, so only its size can be the reason for refusal:
  // 1,048,576 newlines plus the certificate is just over 1 MiB.
  testing_support::write_file(dir + "/large.pem", authority.cert_pem + std::string(1 << 20, '\n'));
  struct Case {
    std::string file;
    std::string why;
  };
  const Case cases[] = {
      {dir + "/missing.pem", "cannot be read: No such file or directory (os error 2)"},
      {dir, "is not a regular file"},
      {dir + "/empty.pem", "holds no PEM certificate"},
      {dir + "/garbled.pem", "holds no PEM certificate"},
      {dir + "/key.pem", "holds no PEM certificate"},
      {dir + "/large.pem", "is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // This message carries no "oru: http error" part, unlike the failures met while connecting.
    expect_chat_failure(sandbox, "ORU_EXTRA_CA_FILE", c.file,
                        fmt::format("zelto-oru: ORU_EXTRA_CA_FILE '{}' {}\n", c.file, c.why));
  }
  // Counted once after the loop, so it covers all the cases together.
  EXPECT_EQ(gateway.request_count(), 0u);
}

// Both runs go to the same gateway and differ in one variable alone, so the change from refusal to
// success can come only from the extra root.
TEST_F(Networks, AnExtraRootIsTrustedBesidesTheCompiledInOnes) {
  const auto gateway = tls_gateway();
  const RunResult refused = sandbox.run({"chat", "hi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zelto-oru: oru: http error: the gateway's certificate was issued by CN=test authority, which is not a "
            "trusted root" +
                HINT + "\n");
  // The handshake fails before the request, and the key it would carry, is sent.
  EXPECT_EQ(gateway->request_count(), 0u);

  sandbox.set_env("ORU_EXTRA_CA_FILE", authority_file);
  const RunResult trusted = sandbox.run({"chat", "hi"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "Hello\n");
  EXPECT_EQ(gateway->request_count(), 1u);
}

TEST_F(Networks, ACertificateRefusedForTimeOrNameSaysWhy) {
  struct Case {
    std::string what;
    TlsIdentity server;
    std::string why;
  };
  // Both certificates come from the authority that is trusted below, so the issuer cannot be the
  // cause and each case has one thing wrong: its dates or its names.
  const Case cases[] = {
      {"expired", testing_support::make_expired(authority, {}, {"127.0.0.1"}),
       "the gateway's certificate expired on 2020-01-01 00:00:00 UTC"},
      {"made out to other names", testing_support::make_issued(authority, {"gateway.test"}, {"10.0.0.1"}),
       "the gateway's certificate is for gateway.test, 10.0.0.1, not for 127.0.0.1"},
  };
  sandbox.set_env("ORU_EXTRA_CA_FILE", authority_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A gateway takes its certificate when it is made, so each case needs its own, and with it a
    // new base URL.
    FakeGateway gateway(c.server);
    sandbox.set_base_url(gateway.url());
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelto-oru: oru: http error: " + c.why + "\n");
    EXPECT_EQ(gateway.request_count(), 0u);
  }
}

TEST_F(Networks, AnHttpsOriginAnsweredInPlainHttpPointsToHttp) {
  // A plain HTTP server as most are: a greeting it cannot read gets a 400 at once.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Serves one connection and ends. The answer goes out without reading first, as the client's
  // greeting is TLS and not a request.
  std::thread server([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;  // shut down without a connection
    }
    const std::string_view answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    char rest[4096];
    // Reads until the client closes. Closing a socket with unread bytes can make the kernel send a
    // reset, and the client could then lose the answer before reading it.
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
  });
  sandbox.set_base_url(fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port)));
  const RunResult r = sandbox.run({"chat", "hi"});
  ::shutdown(listener, SHUT_RDWR);
  // The shutdown above wakes the accept if the program never connected; without it this join would
  // hang. The listener is closed only after the join, so the thread never accepts on a reused
  // descriptor.
  server.join();
  ::close(listener);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // OpenSSL's own words first, with its version.
  EXPECT_TRUE(r.err.starts_with("zelto-oru: oru: http error: OpenSSL/")) << r.err;
  // The client takes the answer's first bytes for a TLS record header, and the "TT" of "HTTP"
  // falls where the version belongs. Only the start and the end of the message are compared, since
  // the part between varies with the library.
  EXPECT_TRUE(
      r.err.ends_with("wrong version number; the server did not answer in TLS: a local gateway without TLS "
                      "is reached with http://\n"))
      << r.err;
}

TEST_F(Networks, AnExtraCertificateThatIsNoAuthorityVouchesForItselfAlone) {
  // A server's certificate, no authority, given as the extra root.
  const TlsIdentity pinned = testing_support::make_issued(authority, {"pinned.test"}, {});
  const std::string pinned_file = sandbox.root() + "/pinned.pem";
  testing_support::write_file(pinned_file, pinned.cert_pem);
  sandbox.set_env("ORU_EXTRA_CA_FILE", pinned_file);
  // Signed with the pinned certificate's key, so the chain does lead to a certificate in the extra
  // file. It is refused all the same because that certificate is not an authority. The issuer
  // appears in the message as CN=fake gateway, the pinned certificate's own subject.
  FakeGateway gateway(testing_support::make_issued(pinned, {}, {"127.0.0.1"}));
  sandbox.set_base_url(gateway.url());
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zelto-oru: oru: http error: the gateway's certificate was issued by CN=fake gateway, which is not a "
            "certificate authority; ORU_EXTRA_CA_FILE trusts each certificate as given, so put the authority's root "
            "certificate there\n");
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Networks, AProxyThatFailsIsNamedWithoutItsCredentials) {
  // Names under .invalid are reserved never to resolve, so no case can succeed by going around the
  // proxy.
  sandbox.set_base_url("https://gateway.invalid");
  const std::string password = "pw-7c41e9a0d2b35f68";
  sandbox.add_secret(password);
  testing_support::RawServer refusing;
  refusing.push({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  testing_support::RawServer asking;
  // Two cases below use this proxy, and each takes one of the answers.
  for (int i = 0; i < 2; ++i) {
    asking.push(
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
         "Content-Length: 0\r\n\r\n"});
  }
  const std::string unused = fmt::format("127.0.0.1:{}", free_port());
  const std::string asking_at = asking.url().substr(7);
  struct Case {
    std::string variable;
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {"https_proxy", "http://" + unused,
       fmt::format("cannot reach the proxy http://{} (from https_proxy): Couldn't connect to server", unused)},
      {"HTTPS_PROXY", refusing.url(),
       fmt::format("the proxy {} (from HTTPS_PROXY) refused the tunnel to gateway.invalid:443 (403 Forbidden)",
                   refusing.url())},
      {"all_proxy", asking_at,
       fmt::format("the proxy http://{0} (from all_proxy) asks for credentials (407 Proxy Authentication Required); "
                   "give them in its URL: http://USER:PASSWORD@{0}",
                   asking_at)},
      {"ALL_PROXY", fmt::format("http://bob:{}@{}", password, asking_at),
       fmt::format("the proxy http://{} (from ALL_PROXY) refused the credentials in its URL (407 Proxy "
                   "Authentication Required)",
                   asking_at)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    // All four are cleared first, so that a proxy from the case before cannot be chosen over the
    // one under test.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      sandbox.unset_env(name);
    }
    sandbox.set_env(c.variable, c.value);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    // The whole text is compared, so a password showing anywhere in it would fail the case.
    EXPECT_EQ(r.err, "zelto-oru: oru: http error: " + c.why + "\n");
  }
}

TEST_F(Networks, AProxyUrlThatCannotBeUsedStopsTheCommandBeforeAnythingIsSent) {
  // A gateway the program trusts and could reach directly: a fallback would get through.
  auto gateway = tls_gateway();
  // With the gateway trusted, a program that ignored the bad proxy URL and connected directly
  // would succeed and be caught by the request count.
  sandbox.set_env("ORU_EXTRA_CA_FILE", authority_file);
  const std::string password = "pw-3a9d1c7e52b4f086";
  sandbox.add_secret(password);
  testing_support::RawServer proxy;
  const std::string at = proxy.url().substr(7);
  struct Case {
    std::string value;
    std::string why;
  };
  // One kind of fault each: a second raw "@", an encoded carriage return and line feed, a raw
  // space, and a scheme that names no proxy. The expected messages show "***" where the
  // credentials stood.
  const Case cases[] = {
      {fmt::format("http://bob:{}@x@{}", password, at),
       fmt::format("has a raw \"@\" in its credentials ('http://***@{}'); percent-encode \"@\" as %40", at)},
      {fmt::format("http://bob:{}%0d%0a@{}", password, at),
       fmt::format("has credentials that decode to a control character ('http://***@{}'); remove it (%00 to %1F, %7F)",
                   at)},
      {fmt::format("http://bob:{} x@{}", password, at),
       fmt::format("cannot be read (Bad password) ('http://***@{}'); percent-encode what a URL "
                   "cannot hold (a space as %20, \"@\" as %40)",
                   at)},
      {fmt::format("gopher://{}", at),
       fmt::format("has a scheme libcurl takes for no proxy (gopher) ('gopher://{}'); use http://, https://, "
                   "socks4://, socks4a://, socks5:// or socks5h://",
                   at)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    expect_chat_failure(sandbox, "https_proxy", c.value,
                        "zelto-oru: oru: http error: the proxy URL in https_proxy " + c.why + "\n");
  }
  // Neither side was reached in any of the four cases: no request went around the proxy, and no
  // connection was even opened to it.
  EXPECT_EQ(gateway->request_count(), 0u);
  EXPECT_EQ(proxy.connection_count(), 0u);
  // The same password percent-encoded is taken: the proxy is asked for the tunnel.
  sandbox.set_env("https_proxy", fmt::format("http://bob:{}%40x@{}", password, at));
  // In the URL just set, "%40" takes the place of the raw "@" of the first case. No answer was
  // queued for the proxy, so the command still fails; the one connection is the proof that the URL
  // was accepted.
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(proxy.connection_count(), 1u) << r.err;
  EXPECT_EQ(gateway->request_count(), 0u);
}

TEST_F(Networks, SquidWantsCredentialsTakesThemFromTheUrlAndIsBypassedForNoProxy) {
  if (!on_path("/usr/sbin/squid") || !on_path("/usr/lib/squid/basic_ncsa_auth") || !on_path("/usr/bin/htpasswd")) {
    ORU_NEEDS_COMPONENT("squid or htpasswd is not installed (scripts/deps test installs squid and apache2-utils)");
  }
  const auto gateway = tls_gateway();
  sandbox.set_env("ORU_EXTRA_CA_FILE", authority_file);
  const std::string dir = sandbox.root() + "/squid";
  ::mkdir(dir.c_str(), 0755);
  // Run as root, squid answers as its own user, which must reach the password file.
  ::chmod(sandbox.root().c_str(), 0755);
  const std::string password = "s3cret-5d0a7f";
  sandbox.add_secret(password);
  testing_support::ProcessSpec make_password;
  // -b takes the password from the command line instead of asking, -c creates the file and -B
  // hashes with bcrypt.
  make_password.argv = {"/usr/bin/htpasswd", "-bcB", dir + "/passwd", "alice", password};
  const auto htpasswd = testing_support::run_process(make_password);
  ASSERT_EQ(htpasswd.status, 0) << htpasswd.err;
  ::chmod((dir + "/passwd").c_str(), 0644);
  const std::uint16_t port = free_port();
  // Squid applies the http_access rules in order: a client with valid credentials matches the
  // first, and the last turns away the rest. Only {port} and {dir} are filled in.
  testing_support::write_file(dir + "/squid.conf", fmt::format(R"(http_port 127.0.0.1:{port}
pid_filename none
cache deny all
access_log none
cache_store_log none
cache_log /dev/null
shutdown_lifetime 0 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/passwd
auth_param basic children 1
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
)",
                                                               fmt::arg("port", port), fmt::arg("dir", dir)));
  // A service name of its own: squid names its shared memory after it, and a
  // killed squid leaves that behind, to be removed once it is gone.
  const std::string service = fmt::format("orutest{}", port);
  // Declared before squid, and locals are destroyed in reverse order, so the files are removed
  // only after squid has been killed and reaped. The "-" ending the prefix keeps orutest3128 from
  // also matching the files of orutest31280.
  struct SharedMemory {
    std::string prefix;
    ~SharedMemory() {
      for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().starts_with(prefix)) {
          std::filesystem::remove(entry.path());
        }
      }
    }
  } shared_memory{service + "-"};
  std::string why;
  // -N keeps squid in the foreground, so the process that was started is the server itself, and -d
  // 1 sends its messages to standard error, where start looks for the ready text; the configured
  // log goes to /dev/null.
  const auto squid = Component::start({"/usr/sbin/squid", "-N", "-d", "1", "-n", service, "-f", dir + "/squid.conf"},
                                      "Accepting HTTP", why);
  if (!squid) {
    ORU_NEEDS_COMPONENT("squid (Debian package squid) could not start: " << why);
  }
  const std::string at = fmt::format("127.0.0.1:{}", port);

  sandbox.set_env("https_proxy", "http://" + at);
  const RunResult asked = sandbox.run({"chat", "hi"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err,
            fmt::format("zelto-oru: oru: http error: the proxy http://{0} (from https_proxy) asks for credentials (407 "
                        "Proxy Authentication Required); give them in its URL: http://USER:PASSWORD@{0}\n",
                        at));
  EXPECT_EQ(gateway->request_count(), 0u);

  sandbox.set_env("https_proxy", fmt::format("http://alice:{}@{}", password, at));
  const RunResult through = sandbox.run({"chat", "hi"});
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.out, "Hello\n");
  EXPECT_EQ(gateway->request_count(), 1u);

  // Without credentials again: only bypassing the proxy can succeed.
  sandbox.set_env("https_proxy", "http://" + at);
  sandbox.set_env("no_proxy", "example.com, 127.0.0.0/8");
  const RunResult bypassed = sandbox.run({"chat", "hi"});
  EXPECT_EQ(bypassed.status, 0) << bypassed.err;
  EXPECT_EQ(gateway->request_count(), 2u);
}

TEST_F(Networks, ThroughAnInspectingProxyWithItsRootTheGatewayGetsTheSameRequest) {
  if (!on_path("/usr/bin/mitmdump")) {
    ORU_NEEDS_COMPONENT("mitmdump is not installed (scripts/deps test installs mitmproxy)");
  }
  const auto gateway = tls_gateway();
  sandbox.set_env("ORU_EXTRA_CA_FILE", authority_file);
  // The request sent without a proxy is recorded first and serves as the pattern for the
  // comparison at the end.
  const RunResult direct = sandbox.run({"chat", "hi"});
  ASSERT_EQ(direct.status, 0) << direct.err;

  const std::string confdir = sandbox.root() + "/mitmproxy";
  ::mkdir(confdir.c_str(), 0700);
  const std::uint16_t port = free_port();
  std::string why;
  // A regular proxy with no upstream proxy; it checks no upstream certificate
  // (the fake gateway's authority is ours) and speaks HTTP/1.1 on both sides,
  // as the gateway does.
  const auto mitmdump =
      Component::start({"/usr/bin/mitmdump", "--listen-host", "127.0.0.1", "-p", std::to_string(port), "--set",
                        "confdir=" + confdir, "--set", "ssl_insecure=true", "--set", "http2=false"},
                       "listening", why);
  if (!mitmdump) {
    ORU_NEEDS_COMPONENT("mitmdump (Debian package mitmproxy) could not start: " << why);
  }
  sandbox.set_env("https_proxy", fmt::format("http://127.0.0.1:{}", port));

  // Now neither the gateway's authority nor the proxy's is trusted. The issuer named below is
  // mitmproxy's, which shows that the program was handed the proxy's certificate and not the
  // gateway's.
  sandbox.unset_env("ORU_EXTRA_CA_FILE");
  const RunResult refused = sandbox.run({"chat", "hi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zelto-oru: oru: http error: the gateway's certificate was issued by O=mitmproxy, CN=mitmproxy, which is "
            "not a trusted root" +
                HINT + "\n");
  // Still only the direct request from the start of the test.
  EXPECT_EQ(gateway->request_count(), 1u);

  // mitmdump writes its own root certificate into its confdir when it starts, so the file is there
  // by the time it is listening.
  sandbox.set_env("ORU_EXTRA_CA_FILE", confdir + "/mitmproxy-ca-cert.pem");
  const RunResult inspected = sandbox.run({"chat", "hi"});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.out, "Hello\n");
  const auto requests = gateway->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Head and body must match to the byte apart from the masked key, so a header added, dropped or
  // reordered on the way through would fail here.
  EXPECT_EQ(comparable(requests[1]), comparable(requests[0]));
}

TEST_F(Networks, ASocksProxyCarriesTheTunnelWithOrWithoutCredentials) {
  if (!on_path("/usr/bin/microsocks")) {
    ORU_NEEDS_COMPONENT("microsocks is not installed (scripts/deps test installs microsocks)");
  }
  const auto gateway = tls_gateway();
  sandbox.set_env("ORU_EXTRA_CA_FILE", authority_file);
  const std::string password = "socks-pw-9e27b1c4";
  sandbox.add_secret(password);
  const std::uint16_t open_port = free_port();
  std::string why;
  // microsocks announces nothing when it is ready, so it is probed by connecting. The guarded port
  // is picked only after this server listens, so the kernel cannot hand out the same one twice.
  const auto open = Component::start_listening(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)}, open_port, why);
  ASSERT_TRUE(open) << why;
  const std::uint16_t guarded_port = free_port();
  const auto guarded = Component::start_listening(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded_port), "-u", "alice", "-P", password},
      guarded_port, why);
  ASSERT_TRUE(guarded) << why;

  // socks5 resolves the gateway's name here, socks5h at the proxy; both carry TLS end to end.
  struct Case {
    std::string variable;
    std::string value;
  };
  // One route per case: name resolved here, name resolved at the proxy, and the latter with
  // credentials. Each goes through a different variable.
  const Case through[] = {
      {"https_proxy", fmt::format("socks5://127.0.0.1:{}", open_port)},
      {"ALL_PROXY", fmt::format("socks5h://127.0.0.1:{}", open_port)},
      {"HTTPS_PROXY", fmt::format("socks5h://alice:{}@127.0.0.1:{}", password, guarded_port)},
  };
  std::size_t sent = 0;
  for (const Case& c : through) {
    SCOPED_TRACE(c.value);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      sandbox.unset_env(name);
    }
    sandbox.set_env(c.variable, c.value);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello\n");
    EXPECT_EQ(r.err, "");
    // The count must rise by exactly one per case, to 1, 2 and 3, so a request that was lost or
    // sent twice is noticed.
    EXPECT_EQ(gateway->request_count(), ++sent);
  }

  // The proxy that wants credentials, without them and with wrong ones.
  const std::string at = fmt::format("127.0.0.1:{}", guarded_port);
  struct Refusal {
    std::string value;
    std::string why;
  };
  // The first gives no credentials and the second a password with one letter too many; the
  // messages tell the two apart, and neither repeats the password.
  const Refusal refused[] = {
      {fmt::format("socks5h://{}", at),
       fmt::format("the proxy socks5h://{0} (from https_proxy) asks for credentials; give them in its URL: "
                   "socks5h://USER:PASSWORD@{0}",
                   at)},
      {fmt::format("socks5h://alice:{}x@{}", password, at),
       fmt::format("the proxy socks5h://{} (from https_proxy) refused the credentials in its URL", at)},
  };
  // The last case above left this variable set to a proxy URL with good credentials; the others
  // were cleared on that same pass.
  sandbox.unset_env("HTTPS_PROXY");
  for (const Refusal& c : refused) {
    SCOPED_TRACE(c.value);
    expect_chat_failure(sandbox, "https_proxy", c.value, "zelto-oru: oru: http error: " + c.why + "\n");
  }
  // Neither refusal let a request through, so the count stays at the 3 of the cases that worked.
  EXPECT_EQ(gateway->request_count(), sent);
}
