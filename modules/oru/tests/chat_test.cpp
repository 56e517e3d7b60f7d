/*
 * Runs the command-line program in a sandbox and checks its exit status, its two output streams
 * and the requests that reach a fake gateway. The fixture points the sandbox at its gateway, gives
 * it a key and sets a default answer. A test then adds files, environment values or standard
 * input, runs a command and compares the request body as exact text. Tests that need a fresh count
 * for each table row start a new gateway inside the loop and move the sandbox's base URL to it.
 * Refusals are also checked by counting requests, which shows that nothing was sent.
 */
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <testing/fake_gateway.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::Stdin;

namespace {

// The text comes in two parts so that the expected output "Hello there" shows them joined in order
// with nothing between; the line feed after it is the program's own.
const std::string CHAT_ANSWER =
    R"({"id":"c1","model":"claude-sonnet-5","content":[{"type":"text","text":"Hello"},{"type":"text","text":" there"}]})";

// Bodies are compared as text, so key order and the lack of spaces matter. `messages` is the
// inside of the array: several messages must already be joined by commas. Doubled braces are how
// fmt writes a literal brace.
std::string chat_body(std::string_view model, std::string_view messages) {
  return fmt::format(R"({{"model":"{}","messages":[{}],"stream":false}})", model, messages);
}

// Nothing is escaped here: `content` must already be in JSON form, so a line feed in a prompt is
// passed as a backslash and an n.
std::string user(std::string_view content) { return fmt::format(R"({{"role":"user","content":"{}"}})", content); }

// googletest builds a new fixture for each test, so request counts start from zero, while the rows
// of a table inside one test share the same sandbox and its environment.
class Chat : public ::testing::Test {
 protected:
  Chat() {
    sandbox.set_key();
    sandbox.set_base_url(gateway.url());
    gateway.set_default(Answer::json(200, CHAT_ANSWER));
  }
  // The one request the gateway received.
  std::string only_body() {
    // Uses EXPECT because ASSERT returns without a value and would not compile in a function
    // returning a string. The test therefore goes on after a wrong count, and the empty check
    // keeps the index valid.
    const auto requests = gateway.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : requests[0].body;
  }

  // Declared before the sandbox, so it is built first and destroyed last: the address handed to
  // the sandbox stays served for the sandbox's whole life.
  FakeGateway gateway;
  Sandbox sandbox;
};

}  // namespace

TEST_F(Chat, PromptAndModelFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  // A trailing --model with no value is tolerated and leaves the default model. An empty argument
  // still counts as a prompt. In the last row quotes, the line feed and the tab are escaped in the
  // JSON, while é is sent as it is.
  const Case cases[] = {
      {{"chat", "hi"}, chat_body("claude-sonnet-5", user("hi"))},
      {{"chat", "hi", "--model", "my-model"}, chat_body("my-model", user("hi"))},
      {{"chat", "hi", "--model"}, chat_body("claude-sonnet-5", user("hi"))},
      {{"chat", "--model", "my-model", "hi"}, chat_body("my-model", user("hi"))},
      {{"chat", ""}, chat_body("claude-sonnet-5", user(""))},
      {{"chat", "say \"hi\"\n\ttab é"}, chat_body("claude-sonnet-5", user("say \\\"hi\\\"\\n\\ttab é"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // A gateway for each row lets the count be exactly one and makes the first request the one
    // this row caused.
    FakeGateway fresh;
    fresh.set_default(Answer::json(200, CHAT_ANSWER));
    sandbox.set_base_url(fresh.url());
    // A prompt argument means stdin is never read, even when something is piped.
    const RunResult r = sandbox.run(c.args, Stdin::Bytes, "piped text");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Hello there\n");
    EXPECT_EQ(r.err, "");
    // Has to be an ASSERT: the next line indexes the first request, which does not exist if the
    // run failed before sending.
    ASSERT_EQ(fresh.request_count(), 1u);
    const auto req = fresh.requests()[0];
    EXPECT_EQ(req.target, "/oru/v1/chat");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Authorization"), fmt::format("Bearer {}", oru_test::TEST_KEY));
    EXPECT_EQ(req.header("X-Keltram-App"), "zelto-oru");
  }
}

TEST_F(Chat, PromptFromPipedStdinIsTrimmed) {
  // Blanks go from both ends, the final line feed included. The trimming belongs to `chat`; `media
  // ask -` keeps its input as piped.
  const RunResult r = sandbox.run({"chat"}, Stdin::Bytes, "  hello  \n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Hello there\n");
  EXPECT_EQ(only_body(), chat_body("claude-sonnet-5", user("hello")));
}

// Standard input is the prompt byte for byte: NUL bytes, lines that look like
// flags and a large text all reach the gateway, and none of it is parsed.
TEST_F(Chat, EveryByteOfStandardInputIsThePrompt) {
  // The length is given because a plain literal would end at the first NUL: 3 + 1 + 6 + 1 = 11
  // bytes.
  std::string input("nul\0inside\0", 11);
  input += "\n--model=x\n-h\n--help\n--\n-m other\n";
  // The JSON form of the same input, grown in step with it. Any text added to one must be added to
  // the other, or the final comparison fails.
  std::string escaped = "nul\\u0000inside\\u0000\\n--model=x\\n-h\\n--help\\n--\\n-m other\\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789.";
  // Goes on until the input reaches 1 MiB, far more than a Linux pipe holds by default, so a
  // single read cannot fetch it all.
  while (input.size() < (1u << 20)) {
    input += line + "\n";
    escaped += line + "\\n";
  }
  // The input must not end in a line feed: the prompt is trimmed, which would drop it from the
  // body while `escaped` still had it.
  input += "end";
  escaped += "end";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"chat"}, {"chat", "-m", "my-model"}}) {
    SCOPED_TRACE(args.size());
    FakeGateway fresh;
    fresh.set_default(Answer::json(200, CHAT_ANSWER));
    sandbox.set_base_url(fresh.url());
    const RunResult r = sandbox.run(args, Stdin::Bytes, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello there\n");
    ASSERT_EQ(fresh.request_count(), 1u);
    const std::string model = args.size() == 1 ? "claude-sonnet-5" : "my-model";
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the short message and not two
    // bodies of over a megabyte.
    EXPECT_TRUE(fresh.requests()[0].body == chat_body(model, user(escaped))) << "the prompt did not arrive whole";
  }
}

TEST_F(Chat, NoPromptIsAUsageFailureWithoutWaitingOrSending) {
  struct Case {
    std::vector<std::string> args;
    Stdin stdin_kind;
    std::string input;
  };
  // Four ways to have no prompt, all with the same message: a terminal, an empty input, blanks
  // that trim away to nothing, and bytes that are not UTF-8 (0xFF cannot occur in it). A model
  // flag does not stand in for the prompt.
  const Case cases[] = {
      {{"chat"}, Stdin::Terminal, ""},  // a terminal is never read: no hang
      {{"chat", "--model", "m"}, Stdin::DevNull, ""},
      {{"chat"}, Stdin::Bytes, " \n\t "},
      {{"chat"}, Stdin::Bytes, "bad \xFF utf-8"},
  };
  for (const Case& c : cases) {
    const RunResult r = sandbox.run(c.args, c.stdin_kind, c.input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "chat needs a prompt (argument or stdin)\n");
  }
  // The rows share the fixture's gateway, so one check after the loop covers them all.
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Chat, GatewayErrorIsShownAsTheLibraryText) {
  // The pushed answer is served in place of the fixture's default. The expected line is put
  // together from the HTTP status 400, the code and message of the JSON body, and the request id
  // taken from the response header.
  gateway.push(
      Answer::json(400, R"({"error":{"message":"bad size","code":"invalid_size"}})", {{"X-ORU-Request-Id", "r1"}}));
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelto-oru: oru: 400 invalid_size: bad size (request_id=r1)\n");
}

TEST_F(Chat, MissingCredentialsAfterArgumentChecks) {
  // Removes the key the fixture stored. The arguments are valid here, so the run ends with status
  // 1 and not the 2 of a usage failure.
  sandbox.unset_env("ORU_API_KEY");
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zelto-oru: no gateway credentials (no gateway API key found: set ORU_API_KEY or KELTRAM_API_KEY, "
            "or store one with `secrets set ORU_API_KEY`); set ORU_API_KEY or store 'ORU_API_KEY' in secrets\n");
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Chat, KeyResolutionOrderReachesTheWire) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string secrets;  // shell body of the secrets command; empty: none on PATH
    std::optional<std::string> key;
  };
  const std::string k1 = "sk-first-0c6b1f3e9a2d47e8b5c4a1f0e9d8c7b6";
  const std::string k2 = "sk-second-7d4e2a1b9c8f4e3d2a1b0c9f8e7d6c5b";
  const std::string k3 = "sk-stored-3a9f1c7e5b2d4f6a8c0e1b3d5f7a9c2e";
  // In order: the first variable wins over the second and over the stored key, and loses its
  // surrounding blanks; a blank variable counts as unset, so the next one is used; with neither
  // set, the secrets command supplies the key. Its output is discarded if it exits with 1, even
  // though a key was printed, or if it is not UTF-8 (octal 377 is byte 0xFF). The `cat` ends only
  // when its input does, and would echo whatever it read ahead of the key, so that command must be
  // given an empty input.
  const Case cases[] = {
      {{{"ORU_API_KEY", "  " + k1 + " \n"}, {"KELTRAM_API_KEY", k2}}, "echo " + k3, k1},
      {{{"ORU_API_KEY", " \t"}, {"KELTRAM_API_KEY", k2}}, "", k2},
      {{}, "cat; echo " + k3, k3},
      {{}, "echo " + k3 + "; exit 1", std::nullopt},
      {{}, "printf 'sk-\\377-bad-utf8-key-0123456789'", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new sandbox and not the fixture's, whose stored key would override the rows that set no
    // variable.
    Sandbox box;
    FakeGateway fresh;
    fresh.set_default(Answer::json(200, CHAT_ANSWER));
    box.set_base_url(fresh.url());
    for (const auto& [name, value] : c.env) {
      box.set_env(name, value);
    }
    if (!c.secrets.empty()) {
      box.set_secrets_script(c.secrets);
    }
    for (const std::string& k : {k1, k2, k3}) {
      box.add_secret(k);
    }
    const RunResult r = box.run({"chat", "hi"});
    if (c.key) {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(fresh.request_count(), 1u);
      // The key travels in two headers: this one, and the Authorization header checked in the
      // first test.
      EXPECT_EQ(fresh.requests()[0].header("X-API-Key"), *c.key);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("no gateway credentials"), std::string::npos);
      EXPECT_EQ(fresh.request_count(), 0u);
    }
  }
}

TEST_F(Chat, KeyWithLineFeedFailsToBuild) {
  // Trimming only reaches the ends, so a line feed in the middle survives and the key is rejected
  // before any request. The 0 in the message stands where an HTTP status would, as no answer was
  // received.
  sandbox.set_env("KELTRAM_API_KEY", "sk-has\nline-feed-0123456789abcdef");
  // The fixture put a key in this variable, which comes first in the order; emptied, it lets the
  // other one be used.
  sandbox.set_env("ORU_API_KEY", "");
  const RunResult r = sandbox.run({"chat", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelto-oru: oru: 0 invalid_api_key: API key contains invalid header characters\n");
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Chat, BaseUrlMustBeHttpsOrLoopbackHttp) {
  const std::string port = std::to_string(gateway.port());
  // Both loopback spellings are accepted over plain http, with or without a trailing slash.
  for (const std::string& ok : {"http://127.0.0.1:" + port, "http://localhost:" + port + "/"}) {
    SCOPED_TRACE(ok);
    sandbox.set_base_url(ok);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The accepted URLs have already sent requests, so the refused ones are measured against this
  // count and not against zero.
  const std::size_t before = gateway.request_count();
  for (const std::string& bad : {std::string("http://example.com"), std::string("ftp://x"), std::string("garbage"),
                                 "http://127.0.0.1@example.com:" + port, std::string("http://127.0.0.1.example.com")}) {
    SCOPED_TRACE(bad);
    sandbox.set_base_url(bad);
    const RunResult r = sandbox.run({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("zelto-oru: ORU_BASE_URL must ")) << r.err;
  }
  EXPECT_EQ(gateway.request_count(), before);
}

// Inherits the key, the gateway and its default answer, and adds files placed in the sandbox's
// root.
class Ask : public Chat {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    testing_support::write_file(sandbox.root() + "/" + name, bytes);
    return name;  // relative to the program's working folder
  }
};

TEST_F(Ask, SendsTheFileInsideTheTemplate) {
  // Starts with a UTF-8 byte order mark, which must reach the gateway unchanged. The file's own
  // final line feed also stays, so three line feeds stand before "Question": one from the file and
  // two from the template.
  file("notes.md", "\xEF\xBB\xBF# Title\nline \"two\"\n");
  const RunResult r = sandbox.run({"media", "ask", "notes.md", "what?", "--model", "m2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello there\n");
  EXPECT_EQ(
      only_body(),
      chat_body("m2", R"({"role":"system","content":"You answer questions about the provided file. Be concise."},)" +
                          user("File notes.md:\\n\\n\xEF\xBB\xBF# Title\\nline \\\"two\\\"\\n\\n\\nQuestion: what?")));
}

TEST_F(Ask, ArgumentThenFileThenCredentialFailures) {
  // 0xC3 opens a two-byte UTF-8 sequence that the end of the file cuts off, so only a check of the
  // whole content finds it to be binary.
  file("bin.dat", std::string("valid text until the last byte\xC3"));
  file("ok.md", "fine");
  mkdir((sandbox.root() + "/folder").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool with_key = true;
  };
  const std::string binary =
      "zelto-oru: bin.dat is binary; multimodal vision ask is not wired in this module — use a text/code file, or "
      "generate/edit with `media new`/`media edit`\n";
  // Rows with two faults fix the order of the checks. A missing file without a question reports
  // the question, so arguments come before the file; a binary file without a key reports the file,
  // so the file comes before the credentials. Argument failures exit with 2, the others with 1.
  const Case cases[] = {
      {{"media", "ask"}, 2, "media ask needs a file: media ask notes.md \"summarise\"\n"},
      {{"media", "ask", "missing.md"}, 2, "media ask needs a question (quoted)\n"},
      {{"media", "ask", "missing.md", "q"},
       1,
       "zelto-oru: cannot read missing.md: No such file or directory (os error 2)\n"},
      {{"media", "ask", "folder", "q"}, 1, "zelto-oru: cannot read folder: Is a directory (os error 21)\n"},
      {{"media", "ask", "bin.dat", "q"}, 1, binary, false},
      {{"media", "ask", "ok.md", "q"},
       1,
       "zelto-oru: no gateway credentials (no gateway API key found: set ORU_API_KEY or KELTRAM_API_KEY, or store "
       "one with `secrets set ORU_API_KEY`); set ORU_API_KEY or store 'ORU_API_KEY' in secrets\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The sandbox keeps its environment from row to row, so the key is set or removed each time
    // and no row depends on the one before it.
    if (c.with_key) {
      sandbox.set_key();
    } else {
      sandbox.unset_env("ORU_API_KEY");
    }
    const RunResult r = sandbox.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(gateway.request_count(), 0u);
}

// Every argument of chat and media ask is a flag, its value, the prompt, the
// file or the question; anything else is refused before stdin, the file, the
// credentials or the gateway are touched.
TEST_F(Ask, EveryArgumentIsAccountedFor) {
  file("notes.md", "N");
  const std::string system =
      R"({"role":"system","content":"You answer questions about the provided file. Be concise."},)";
  // The question is inserted as it stands and must already be escaped for JSON; the file's content
  // is fixed to the single letter written above.
  auto ask_body = [&](std::string_view model, std::string_view question) {
    return chat_body(model, system + user(fmt::format("File notes.md:\\n\\nN\\n\\nQuestion: {}", question)));
  };
  const std::string def = "claude-sonnet-5";
  struct Case {
    std::vector<std::string> args;
    // Also selects the branch in the loop below: a row with an empty body expects status 2, the
    // error text and no request.
    std::string body;  // what the gateway receives; empty: refused with `err`
    std::string err = "";
  };
  const std::string chat_flags =
      "chat accepts --model/-m, --idempotency-key and --help; put -- before a prompt that begins with "
      "\"-\"\n";
  // A model flag takes the next argument whatever it looks like: in `-m -- -- --model` the first
  // -- is the model, the second ends the flags and --model is the prompt. `media ask` accepts a
  // question such as -x without a --. The hint to write the value as the next argument is given
  // only for flags that exist, so --model=gpt gets it and --kind=x gets the list of flags.
  const Case cases[] = {
      {{"chat", "--model", "my-model", "hi"}, chat_body("my-model", user("hi"))},
      {{"chat", "-m", "my-model", "hi"}, chat_body("my-model", user("hi"))},
      {{"chat", "hi", "-m", "-x"}, chat_body("-x", user("hi"))},
      {{"chat", "hi", "--model"}, chat_body(def, user("hi"))},
      {{"chat", "--", "-v"}, chat_body(def, user("-v"))},
      {{"chat", "--", "--help"}, chat_body(def, user("--help"))},
      {{"chat", "-m", "--", "--", "--model"}, chat_body("--", user("--model"))},
      {{"media", "ask", "notes.md", "--model", "my-model", "q"}, ask_body("my-model", "q")},
      {{"media", "ask", "-m", "m", "notes.md", "-x"}, ask_body("m", "-x")},
      {{"media", "ask", "notes.md", "q", "-m"}, ask_body(def, "q")},

      {{"chat", "hello", "world"},
       "",
       "chat takes a single quoted prompt; 'world' is a second one (did you forget quotes?)\n"},
      {{"chat", "--", "a", "-b"},
       "",
       "chat takes a single quoted prompt; '-b' is a second one (did you forget quotes?)\n"},
      {{"chat", "hi", "--model=gpt"},
       "",
       "unknown flag '--model=gpt'; write the value as the next argument: --model gpt\n"},
      {{"chat", "-m=gpt", "hi"}, "", "unknown flag '-m=gpt'; write the value as the next argument: -m gpt\n"},
      {{"chat", "--json", "hi"}, "", "unknown flag '--json'. " + chat_flags},
      {{"chat", "-v"}, "", "unknown flag '-v'. " + chat_flags},
      {{"chat", "hi", "-"}, "", "unknown flag '-'. " + chat_flags},
      {{"chat", "--kind=x", "hi"}, "", "unknown flag '--kind=x'. " + chat_flags},
      {{"media", "ask", "notes.md", "q", "extra"},
       "",
       "media ask takes <file> and one quoted question; 'extra' is a third argument (did you forget quotes?)\n"},
      {{"media", "ask", "notes.md", "q", "--json"},
       "",
       "media ask takes <file> and one quoted question; '--json' is a third argument (did you forget quotes?)\n"},
      {{"media", "ask", "notes.md", "--model=gpt", "q"},
       "",
       "media ask takes <file> and one quoted question; '--model=gpt' is not a flag: write the value as the next "
       "argument: --model gpt\n"},
      {{"media", "ask", "--model", "m"}, "", "media ask needs a file: media ask notes.md \"summarise\"\n"},
      {{"media", "ask", "notes.md", "-m", "m"}, "", "media ask needs a question (quoted)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    FakeGateway fresh;
    fresh.set_default(Answer::json(200, CHAT_ANSWER));
    sandbox.set_base_url(fresh.url());
    // Refused lists run without a key: a usage failure shows that the
    // credentials were not sought first.
    if (c.body.empty()) {
      sandbox.unset_env("ORU_API_KEY");
    } else {
      sandbox.set_key();
    }
    // Text is piped in every row, yet no expected body contains it: it neither joins a prompt
    // given as an argument nor fills in for a missing question.
    const RunResult r = sandbox.run(c.args, Stdin::Bytes, "piped");
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(fresh.request_count(), 0u);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Hello there\n");
      ASSERT_EQ(fresh.request_count(), 1u);
      EXPECT_EQ(fresh.requests()[0].body, c.body);
    }
  }
}

TEST_F(Ask, DashAsksAboutStandardInputExactlyAsPiped) {
  const std::string system =
      R"({"role":"system","content":"You answer questions about the provided file. Be concise."},)";
  // No trimming: leading blanks, a NUL and the final line feeds arrive as piped.
  const std::string piped = std::string("  diff --git a/x\n+\0added\n\n", 26);
  // The 26 bytes include the NUL and both final line feeds. With the template's two, four line
  // feeds come before "Question", and the file is named - in the message.
  RunResult r = sandbox.run({"media", "ask", "-", "review this", "-m", "m"}, Stdin::Bytes, piped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello there\n");
  EXPECT_EQ(
      only_body(),
      chat_body("m", system + user("File -:\\n\\n  diff --git a/x\\n+\\u0000added\\n\\n\\n\\nQuestion: review this")));

  // A file really named "-" is "./-".
  file("-", "from the file");
  for (const auto& [args, content] :
       {std::pair{std::vector<std::string>{"media", "ask", "./-", "q"}, std::string("from the file")}}) {
    const std::size_t before = gateway.request_count();
    // Standard input is empty here, so the expected content can only have come from the file.
    r = sandbox.run(args, Stdin::DevNull);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(gateway.request_count(), before + 1);
    // Earlier requests of this test are still recorded, so the newest is the one to check. The
    // file is named as it was typed, ./- and not -.
    EXPECT_EQ(gateway.requests().back().body,
              chat_body("claude-sonnet-5",
                        system + user(fmt::format("File {}:\\n\\n{}\\n\\nQuestion: q", args[2], content))));
  }
}

TEST_F(Ask, DashRefusesATerminalAndBinaryInput) {
  // A terminal is a usage failure with status 2, while input that was read and found to be binary
  // exits with 1, as a binary file does.
  RunResult r = sandbox.run({"media", "ask", "-", "q"}, Stdin::Terminal);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "media ask - reads standard input, which is a terminal; pipe the text in, e.g. git diff | zelto-oru "
            "media ask - \"review this\"\n");

  r = sandbox.run({"media", "ask", "-", "q"}, Stdin::Bytes, "text then \xff");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zelto-oru: - is binary; multimodal vision ask is not wired in this module — use a text/code file, or "
            "generate/edit with `media new`/`media edit`\n");
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Ask, DashWithNothingPipedHasNothingToAskAbout) {
  const std::string nothing =
      "media ask - has nothing to ask about: standard input is empty; pipe the text in, e.g. git diff | zelto-oru "
      "media ask - \"review this\"\n";
  // Blanks alone count as empty, although input with any other text keeps its blanks. The length
  // in the trace tells the rows apart: 0, 0 and 5.
  for (const auto& [kind, input] : {std::pair{Stdin::DevNull, std::string()}, std::pair{Stdin::Bytes, std::string()},
                                    std::pair{Stdin::Bytes, std::string(" \n\t\r\n")}}) {
    SCOPED_TRACE(input.size());
    const RunResult r = sandbox.run({"media", "ask", "-", "q"}, kind, input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, nothing);
  }
  // Found before the credentials are sought.
  sandbox.unset_env("ORU_API_KEY");
  const RunResult r = sandbox.run({"media", "ask", "-", "q"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, nothing);
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST_F(Ask, InputPastTheLimitIsRefusedUnreadBeforeSending) {
  // Sparse: the size is there, the bytes cost nothing.
  const std::string big = sandbox.root() + "/big.txt";
  testing_support::write_file(big, "");
  // One byte past the limit: 512 x 1,048,576 + 1 = 536,870,913. The file is created first because
  // resize_file needs one that exists.
  std::filesystem::resize_file(big, (std::uintmax_t{512} << 20) + 1);
  RunResult r = sandbox.run({"media", "ask", "big.txt", "q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelto-oru: big.txt is larger than 512 MiB\n");

  // Standard input as a file, and as a pipe that never ends.
  const std::string wrapper = sandbox.root() + "/ask-wrapper";
  // The quoted "$@" hands the wrapper's arguments on one by one, so a question with spaces stays a
  // single argument.
  const std::string program = fmt::format("'{}' \"$@\"", ORU_BINARY);
  // `yes` never stops writing, so the program must give up by itself once past the limit; waiting
  // for the end of input would hang the test. A pipeline's status is that of its last command, so
  // the status checked below is still the program's.
  for (const std::string& line : {"exec " + program + " < '" + big + "'", "/usr/bin/yes | " + program}) {
    SCOPED_TRACE(line);
    // The sandbox runs this script in place of the program, hence the executable mode.
    testing_support::write_file(wrapper, "#!/bin/sh\n" + line + "\n", 0755);
    sandbox.set_program(wrapper);
    r = sandbox.run({"media", "ask", "-", "q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelto-oru: standard input is larger than 512 MiB\n");
  }
  EXPECT_EQ(gateway.request_count(), 0u);
}
