// Which shared libraries the program loads: the module, and with it the HTTP
// and JSON libraries (and the dozens that libcurl pulls in), only once a
// command talks to the gateway; what a missing or stray module does; and that
// the program itself holds none of the Asio runtime.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <testing/fake_gateway.hpp>

#include "harness.hpp"
#include "module_abi.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;

namespace {

// glibc's loader names every library it opens on stderr.
RunResult run_traced(Sandbox& sandbox, const std::vector<std::string>& args) {
  // The trace shares stderr with the program's own messages, so callers search that text for names
  // and do not compare it whole.
  sandbox.set_env("LD_DEBUG", "files");
  return sandbox.run(args);
}

// A plain substring search, so "libcurl.so" also matches a name with a version behind it, such as
// libcurl.so.4.
bool loaded(const RunResult& result, std::string_view library) { return result.err.find(library) != std::string::npos; }

}  // namespace

// The lone "chat" has no prompt, so it too has to end without the gateway module. The exit status
// is left unchecked, as only the loading matters here.
TEST(LibraryLoading, LocalCommandsLoadNeitherLibcurlNorSimdjson) {
  Sandbox sandbox;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--describe"}, {"media", "routes"}, {"gallery"}, {"help"}, {"chat"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult result = run_traced(sandbox, args);
    // Without this check an empty trace would pass all the checks for absence below.
    ASSERT_TRUE(loaded(result, "libc.so")) << "the loader did not trace: " << result.err;
    EXPECT_FALSE(loaded(result, "zelto-oru-gateway.so"));
    EXPECT_FALSE(loaded(result, "libcurl.so"));
    EXPECT_FALSE(loaded(result, "libsimdjson.so"));
    EXPECT_FALSE(loaded(result, "libssl.so"));
    EXPECT_FALSE(loaded(result, "libcrypto.so"));
    EXPECT_FALSE(loaded(result, "zelto-oru-preview.so"));
    EXPECT_FALSE(loaded(result, "libglib-2.0.so"));
  }
}

// A picture loads the preview module, with libchafa, glib and the decoders;
// the gateway module itself links none of them.
TEST(LibraryLoading, OnlyAPictureLoadsThePreviewModule) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.gallery());
  // Just the eight bytes of the PNG signature: the test is about what gets loaded, not about what
  // is drawn.
  testing_support::write_file(sandbox.gallery() + "/oru-image-1-0.png", "\x89PNG\r\n\x1a\n");
  // Both runs get the same terminal, so the --preview flag is the only difference between them.
  sandbox.set_stdout_terminal(true);
  sandbox.set_env("TERM", "xterm-256color");
  const RunResult plain = run_traced(sandbox, {"gallery"});
  EXPECT_FALSE(loaded(plain, "zelto-oru-preview.so"));
  const RunResult drawn = run_traced(sandbox, {"gallery", "--preview"});
  EXPECT_TRUE(loaded(drawn, "zelto-oru-preview.so"));
  EXPECT_TRUE(loaded(drawn, "libchafa.so"));
  EXPECT_FALSE(loaded(drawn, "zelto-oru-gateway.so"));

  testing_support::ProcessSpec spec;
  // ldd also lists what the libraries themselves need, so an image library pulled in indirectly
  // would show up as well. Finding libcurl first proves that the list is a real one.
  spec.argv = {"/usr/bin/ldd", GATEWAY_MODULE};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  const auto libraries = testing_support::run_process(spec);
  ASSERT_EQ(libraries.status, 0) << libraries.err;
  ASSERT_NE(libraries.out.find("libcurl"), std::string::npos) << libraries.out;
  for (const char* library : {"libglib", "libchafa", "libpng", "libjpeg", "libwebp"}) {
    EXPECT_EQ(libraries.out.find(library), std::string::npos) << library;
  }
}

TEST(LibraryLoading, TheProgramHoldsNoAsioCode) {
  testing_support::ProcessSpec spec;
  // With -C nm prints demangled names, so C++ functions can be searched for as they are written in
  // the source.
  spec.argv = {"/usr/bin/nm", "-C", ORU_BINARY};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  const auto symbols = testing_support::run_process(spec);
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  ASSERT_NE(symbols.out.find("oru::parse("), std::string::npos) << "nm found no symbols to look through";
  EXPECT_EQ(symbols.out.find("boost::asio"), std::string::npos);
}

// The counterpart to the checks for absence: the same names do turn up in the trace once a command
// needs the gateway.
TEST(LibraryLoading, AGatewayCommandLoadsBoth) {
  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})"));
  Sandbox sandbox;
  sandbox.set_key();
  sandbox.set_base_url(gateway.url());
  const RunResult result = run_traced(sandbox, {"chat", "hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Hello\n");
  EXPECT_TRUE(loaded(result, "zelto-oru-gateway.so"));
  EXPECT_TRUE(loaded(result, "libcurl.so"));
  EXPECT_TRUE(loaded(result, "libsimdjson.so"));
}

namespace fs = std::filesystem;

// The program copied into <root>/prefix/bin, with `module` (if any; "fifo" or
// "folder" for one of those) where it looks for its module; returns the
// module's path there.
std::string lay_out(Sandbox& sandbox, const char* module) {
  const fs::path bin = fs::path(sandbox.root()) / "prefix" / "bin";
  fs::create_directories(bin);
  fs::copy_file(ORU_BINARY, bin / "zelto-oru");
  // The module's folder is given relative to the program's. Folding any ".." away matters because
  // the tests compare this path, as text, with the one in the program's messages.
  const fs::path dir = (bin / ORU_MODULE_DIR).lexically_normal();
  // Made even when no module is wanted, so that the missing case lacks only the file and not its
  // folder.
  fs::create_directories(dir);
  const fs::path path = dir / "zelto-oru-gateway.so";
  // Set before the early return, so that the copy is what runs in the case without a module too.
  sandbox.set_program((bin / "zelto-oru").string());
  if (module == nullptr) {
    return path.string();
  }
  if (std::string_view(module) == "fifo") {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
  } else if (std::string_view(module) == "folder") {
    fs::create_directory(path);
  } else {
    // Any other word is taken as the path of a module to copy, under the name the program looks
    // for.
    fs::copy_file(module, path);
  }
  return path.string();
}

// The program runs from a folder made for this test, so it has to find the module from its own
// place and not from a path fixed at build time.
TEST(GatewayModule, FoundBesideTheProgramWhereverItIsInstalled) {
  FakeGateway gateway;
  gateway.set_default(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"Hello"}]})"));
  Sandbox sandbox;
  sandbox.set_key();
  sandbox.set_base_url(gateway.url());
  lay_out(sandbox, GATEWAY_MODULE);
  const RunResult result = sandbox.run({"chat", "hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Hello\n");
}

TEST(GatewayModule, AMissingOrStrayModuleFailsTheGatewayCommandsOnly) {
  struct Case {
    const char* name;
    const char* module;        // null: none at all
    std::string expected_err;  // {} stands for the module's path
  };
  const Case cases[] = {
      {"missing", nullptr,
       "zelto-oru: cannot load the gateway module: {}: cannot open shared object file: No such file or directory\n"},
      {"another version", STRAY_MODULE,
       "zelto-oru: the gateway module {} belongs to zelto-oru 0.0.0-stray, not to this zelto-oru " ORU_VERSION "\n"},
      {"another build", OTHER_BUILD_MODULE,
       "zelto-oru: the gateway module {} comes from another build of zelto-oru " ORU_VERSION "; reinstall zelto-oru\n"},
      {"no version", VERSIONLESS_MODULE, "zelto-oru: {} is not a gateway module of this program\n"},
      {"no entry", ENTRYLESS_MODULE, "zelto-oru: {} is not a gateway module of this program\n"},
      // dlopen would wait for a writer forever.
      {"a FIFO", "fifo", "zelto-oru: cannot load the gateway module: {} is not a regular file\n"},
      {"a folder", "folder", "zelto-oru: cannot load the gateway module: {} is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway;
    // A new sandbox for each case, because copy_file in lay_out() throws if the program or module
    // is already there.
    Sandbox sandbox;
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
    const std::string path = lay_out(sandbox, c.module);
    std::string expected = c.expected_err;
    // Fills in the path at the first "{}"; a message without one would make replace() throw.
    expected.replace(expected.find("{}"), 2, path);

    const RunResult chat = sandbox.run({"chat", "hi"});
    EXPECT_EQ(chat.status, 1);
    EXPECT_EQ(chat.err, expected);
    EXPECT_EQ(chat.out, "");
    EXPECT_EQ(gateway.requests().size(), 0u);

    // Checking the arguments needs no module, and neither do local commands.
    const RunResult bad = sandbox.run({"chat", "--temperature", "1", "hi"});
    // Status 2 instead of 1, with the module still missing or stray, shows that the flags are
    // checked before the module is loaded.
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.starts_with("unknown flag '--temperature'")) << bad.err;
    const RunResult routes = sandbox.run({"media", "routes"});
    EXPECT_EQ(routes.status, 0) << routes.err;
  }
}

// The system keeps only the low eight bits of an exit status: 256 and 512 would both turn into 0
// and pass for success, and -1 into 255. Such a value has to become 1 with a message, while 0 and
// 255 pass through silently.
TEST(GatewayModule, AStatusOutsideZeroTo255IsAFailureNotAWrappedNumber) {
  struct Case {
    std::string status;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"255", 255, ""},
      {"256", 1, "zelto-oru: the gateway module ended with status 256, which is no exit status (0 to 255)\n"},
      {"-1", 1, "zelto-oru: the gateway module ended with status -1, which is no exit status (0 to 255)\n"},
      {"512", 1, "zelto-oru: the gateway module ended with status 512, which is no exit status (0 to 255)\n"},
  };
  Sandbox sandbox;
  // Laid out once for all the cases; only the environment variable that carries the status changes
  // between runs.
  lay_out(sandbox, STATUS_MODULE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    sandbox.set_env("STRAY_STATUS", c.status);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.err, c.err);
  }
}

// The module holds the caller to its build too: words that another build's
// parser wrote are refused before they are parsed.
TEST(GatewayModule, RefusesACallerOfAnotherBuild) {
  // The module is loaded into the test process itself, since the program would not pass it a wrong
  // build. RTLD_NOW makes an unresolved symbol fail here and not in the middle of the call.
  void* handle = ::dlopen(GATEWAY_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto entry = reinterpret_cast<const ZeltoOruModule* (*)()>(::dlsym(handle, oru::MODULE_ENTRY));
  ASSERT_NE(entry, nullptr);
  const ZeltoOruModule* module = entry();
  // Words that this build would refuse with a usage failure, exit status 2.
  const ZeltoOruBytes words[] = {{"media", 5}, {"ask", 3}};
  // The build is the only thing wrong with the caller's identity, and the words are bad as well.
  // Status 1 therefore means that the build was checked first; 2 would mean that the words had
  // been parsed.
  const ZeltoOruCall call{"another build", words, 2, {nullptr, 0}};

  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  // The module writes to this process's own stderr, so the descriptor itself is pointed at the
  // pipe for the call and put back before the checks.
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  // Nothing reads the pipe during the call; that works because the one-line message fits into the
  // pipe's buffer.
  const int status = module->perform(&call);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  ::close(err_pipe[1]);
  std::string err;
  char buffer[512];
  // read() returns 0 only once no write end is open. Restoring stderr closed one and the close
  // above the other; with either left open this loop would wait forever.
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "zelto-oru: the gateway module was called by another build of zelto-oru " ORU_VERSION
                 "; reinstall zelto-oru\n");
}
