/*
 * Checks how chat requests become JSON, how response bodies become records, and what a client call
 * makes of both. Encoding cases compare whole strings, so member order and left-out members count
 * as much as values. Decoding cases hand expect_outcomes pairs of body and error, where an empty
 * error means the body decodes; a callback then looks at the record. Call cases queue answers on a
 * FakeGateway, build a client on it, run chat() and read back the requests the gateway recorded,
 * so an answer has to be queued before the call that consumes it.
 */
#include <keltram_sdk/chat.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <testing/process.hpp>
#include <zelto_util/fd.hpp>

#include "fake_transport.hpp"
#include "json_writer.hpp"
#include "outcomes.hpp"
#include "support.hpp"

namespace keltram_sdk {
namespace {

using test::expect_outcomes;
using test::json_of;

// Comparing the full text also shows that the constructors leave the optional members unset, since
// any member set by accident would add a key. The last case keeps empty content apart from absent
// content: user("") still writes "content":"", while a message whose content was not set writes no
// such key, as the tool message in the next test shows.
TEST(ChatEncode, MessageConstructorsSetRoleAndContentOnly) {
  EXPECT_EQ(json_of(ChatMessage::user("hello")), R"({"role":"user","content":"hello"})");
  EXPECT_EQ(json_of(ChatMessage::system("be brief")), R"({"role":"system","content":"be brief"})");
  EXPECT_EQ(json_of(ChatMessage::user("")), R"({"role":"user","content":""})");
}

TEST(ChatEncode, EncodesChatRequestMembersInDeclaredOrderLeavingOutAbsentOnes) {
  // model and messages are written even when the list is empty; the optional members disappear
  // instead of becoming null.
  ChatRequest minimal;
  minimal.model = "m";
  EXPECT_EQ(json_of(minimal), R"({"model":"m","messages":[]})");

  ContentBlock block;
  block.type = "tool_use";
  block.text = "t";
  block.id = "b1";
  block.name = "lookup";
  // The keys go in as q, n and are expected back as n, q, because a JsonObject writes its
  // top-level keys in its own sorted order. The parsed output_schema further down behaves
  // differently and keeps z before a, as it was read.
  block.input = JsonObject{{"q", "x"}, {"n", 2}};
  block.thought_signature = "sig";
  block.data = "QQ==";
  block.file_name = "a.png";
  block.mime_type = "image/png";
  block.file_uri = "gs://b/a.png";
  ChatMessage tool_message;
  tool_message.role = "tool";
  // The second block sets nothing but its type and must come out as {"type":"text"}, so leaving
  // out absent members holds inside nested blocks too.
  tool_message.content_blocks = std::vector<ContentBlock>{block, ContentBlock{.type = "text"}};
  tool_message.tool_call_id = "c1";
  // False is a set value here, not an absent one, so "is_error":false has to appear. The same
  // distinction applies to max_tokens = 0 and to the empty description of the second tool: an
  // encoder that tested for truth or emptiness instead of presence would drop all three.
  tool_message.is_error = false;
  tool_message.phase = "final";

  ChatRequest full;
  full.model = "claude-sonnet-5";
  full.messages = {ChatMessage::system("s"), tool_message};
  full.tools =
      std::vector<ChatTool>{{.name = "lookup",
                             .description = "finds",
                             .parameters = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"),
                             .strict = true},
                            {.name = "bare", .description = ""}};
  full.tool_choice = "auto";
  full.output_schema = Json::parse(R"({"z":1,"a":2})");
  full.stream = true;
  full.temperature = 0.7;
  full.max_tokens = 0;
  full.reasoning_effort = "high";
  full.cached_content = "cache/1";
  full.provider_options = JsonObject{{"top_k", 5}};
  EXPECT_EQ(json_of(full),
            R"({"model":"claude-sonnet-5","messages":[{"role":"system","content":"s"},)"
            R"({"role":"tool","content_blocks":[{"type":"tool_use","text":"t","id":"b1","name":"lookup",)"
            R"("input":{"n":2,"q":"x"},"thought_signature":"sig","data":"QQ==","file_name":"a.png",)"
            R"("mime_type":"image/png","file_uri":"gs://b/a.png"},{"type":"text"}],"tool_call_id":"c1",)"
            R"("is_error":false,"phase":"final"}],)"
            R"("tools":[{"name":"lookup","description":"finds","parameters":{"type":"object","properties":)"
            R"({"q":{"type":"string"}}},"strict":true},{"name":"bare","description":""}],)"
            R"("tool_choice":"auto","output_schema":{"z":1,"a":2},"stream":true,"temperature":0.7,)"
            R"("max_tokens":0,"reasoning_effort":"high","cached_content":"cache/1","provider_options":{"top_k":5}})");
}

TEST(ChatEncode, WritesTemperatureInTheShortestFormAndNonFiniteAsNull) {
  struct Case {
    double temperature;
    std::string_view want;
  };
  // The number has to survive with the fewest characters: 1.0 loses its fraction and becomes 1,
  // and 1e21 takes the exponent form 1e+21. JSON has no spelling for NaN or infinity, so both
  // become null and the document stays parseable.
  const Case cases[] = {{0.1, "0.1"}, {1e21, "1e+21"}, {1.0, "1"}, {std::nan(""), "null"}, {-INFINITY, "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ChatRequest request;
    request.model = "m";
    request.temperature = c.temperature;
    EXPECT_EQ(json_of(request), R"({"model":"m","messages":[],"temperature":)" + std::string(c.want) + "}");
  }
}

TEST(ChatDecode, DecodesChatResponseByItsMissingAndNullRules) {
  // A missing member is reported at the closing brace: {"model":"m"} is 13 characters long, so the
  // absent id is named at column 13. A wrong type is reported where its value starts, and a
  // repeated key at the opening quote of the second one, column 23 for id. Null counts as absent
  // for content, citations, usage and cached. It is refused for id, model, stop_reason and phase,
  // although the last two may be left out altogether.
  expect_outcomes<ChatResponse>(
      {
          {R"({"id":"i","model":"m"})", ""},
          {R"({"model":"m"})", "missing field `id` at line 1 column 13"},
          {R"({"id":"i"})", "missing field `model` at line 1 column 10"},
          {R"({"id":null,"model":"m"})", "invalid type: null, expected a string at line 1 column 7"},
          {R"({"id":"i","model":null})", "invalid type: null, expected a string at line 1 column 19"},
          {R"({"id":"i","model":"m","content":null,"citations":null,"usage":null,"cached":null})", ""},
          {R"({"id":"i","model":"m","content":{}})", "invalid type: an object, expected an array at line 1 column 33"},
          {R"({"id":"i","model":"m","stop_reason":null})", "invalid type: null, expected a string at line 1 column 37"},
          {R"({"id":"i","model":"m","phase":null})", "invalid type: null, expected a string at line 1 column 31"},
          {R"({"id":"i","model":"m","cached":"yes"})",
           "invalid type: a string, expected a boolean at line 1 column 32"},
          {R"({"id":"i","model":"m","id":"j"})", "duplicate field `id` at line 1 column 23"},
          {R"({"id":"i","model":"m","x":tru})", "invalid literal at line 1 column 27"},
          {R"({"id":"i","model":"m"} {})", "trailing characters at line 1 column 24"},
          // Not the response's own: the headers fill these, so any value is ignored.
          {R"({"id":"i","model":"m","cost_ticks":"x","request_id":5})", ""},
      },
      [](const ChatResponse& r) {
        // One callback serves all the bodies that decode, so it can check just what they share:
        // the same id and model, and defaults elsewhere. A new row that decodes but sets another
        // member would fail here and belongs in the fuller case below.
        EXPECT_EQ(r.id, "i");
        EXPECT_EQ(r.model, "m");
        EXPECT_TRUE(r.content.empty());
        EXPECT_TRUE(r.citations.empty());
        EXPECT_FALSE(r.usage);
        EXPECT_FALSE(r.cached);
        EXPECT_EQ(r.stop_reason, "");
        EXPECT_EQ(r.phase, "");
        EXPECT_EQ(r.cost_ticks, 0);
        EXPECT_EQ(r.request_id, "");
      });

  // Unknown members inside usage ("other") and inside a citation ("extra") are skipped rather than
  // refused. cached_tokens is left out on purpose of the check below, which expects nullopt and
  // not zero. The cost_ticks read here belongs to usage; the response's own field of that name is
  // a separate one.
  auto full = decode_json<ChatResponse>(
      R"({"id":"i","model":"m","stop_reason":"end_turn","phase":"final","cached":true,)"
      R"("usage":{"input_tokens":1,"output_tokens":2,"cost_ticks":3,"reasoning_tokens":4,"other":[]},)"
      R"("citations":[{"title":"T","url":"https://e/","text":"x","index":2,"extra":{}}]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->stop_reason, "end_turn");
  EXPECT_EQ(full->phase, "final");
  EXPECT_EQ(full->cached, true);
  ASSERT_TRUE(full->usage);
  EXPECT_EQ(full->usage->input_tokens, 1);
  EXPECT_EQ(full->usage->output_tokens, 2);
  EXPECT_EQ(full->usage->cost_ticks, 3);
  EXPECT_EQ(full->usage->cached_tokens, std::nullopt);
  EXPECT_EQ(full->usage->reasoning_tokens, 4);
  ASSERT_EQ(full->citations.size(), 1u);
  EXPECT_EQ(full->citations[0].title, "T");
  EXPECT_EQ(full->citations[0].url, "https://e/");
  EXPECT_EQ(full->citations[0].text, "x");
  EXPECT_EQ(full->citations[0].index, 2);
}

TEST(ChatDecode, DecodesUsageAndCitationsStrictly) {
  // This prefix is 22 characters long, which helps when checking the columns. In the first case
  // the usage object opens at column 31 and closes at 66, so the missing field is reported at the
  // brace of the inner object, not at the end of the body.
  const std::string head = R"({"id":"i","model":"m",)";
  // Integers are judged by spelling as well as range. 2147483648 is one more than a signed 32-bit
  // integer can hold and is an invalid value, while -1e0 is refused as floating point although it
  // equals -1. Null is accepted for the optional cached_tokens but not for input_tokens or a
  // citation's index. A citation may be empty, so {} decodes.
  expect_outcomes<ChatResponse>(
      {
          {head + R"("usage":{"input_tokens":1,"output_tokens":2}})", "missing field `cost_ticks` at line 1 column 66"},
          {head + R"("usage":{"output_tokens":2,"cost_ticks":3}})", "missing field `input_tokens` at line 1 column 64"},
          {head + R"("usage":{"input_tokens":null,"output_tokens":2,"cost_ticks":3}})",
           "invalid type: null, expected a 32-bit integer at line 1 column 47"},
          {head + R"("usage":{"input_tokens":2147483648,"output_tokens":2,"cost_ticks":3}})",
           "invalid value: integer `2147483648`, expected a 32-bit integer at line 1 column 47"},
          {head + R"("usage":{"input_tokens":1,"output_tokens":2,"cost_ticks":3,"cached_tokens":1.5}})",
           "invalid type: floating point `1.5`, expected a 64-bit integer at line 1 column 98"},
          {head + R"("usage":{"input_tokens":1,"output_tokens":2,"cost_ticks":3,"cached_tokens":null}})", ""},
          {head + R"("citations":[{}]})", ""},
          {head + R"("citations":[{"index":null}]})",
           "invalid type: null, expected a 32-bit integer at line 1 column 45"},
          {head + R"("citations":[{"title":null}]})", "invalid type: null, expected a string at line 1 column 45"},
          {head + R"("citations":[{"url":"a","url":"b"}]})", "duplicate field `url` at line 1 column 47"},
          {head + R"("citations":[{"index":-1e0}]})",
           "invalid type: floating point `-1e0`, expected a 32-bit integer at line 1 column 45"},
      },
      [](const ChatResponse&) {});
}

// Covers three shapes in one list: a block with structured input and an unknown member, a block
// whose optional members are all null, and a block that carries a document. For the second, each
// null must leave its member unset, not set to an empty string or object.
TEST(ChatDecode, DecodesContentBlocksWithNullAsAbsent) {
  auto decoded = decode_json<ChatResponse>(
      R"({"id":"i","model":"m","content":[)"
      R"({"type":"tool_use","id":"t1","name":"lookup","input":{"b":1,"a":[1,{"z":null,"y":2}]},"unknown":[1]},)"
      R"({"type":"text","text":null,"id":null,"name":null,"input":null,"thought_signature":null,"data":null,)"
      R"("file_name":null,"mime_type":null,"file_uri":null},)"
      R"({"type":"document","data":"QQ==","file_name":"a.pdf","mime_type":"application/pdf","file_uri":"u",)"
      R"("thought_signature":"s"}]})");
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->content.size(), 3u);
  const ContentBlock& tool = decoded->content[0];
  EXPECT_EQ(tool.type, "tool_use");
  EXPECT_EQ(tool.id, "t1");
  EXPECT_EQ(tool.name, "lookup");
  ASSERT_TRUE(tool.input);
  std::string input_json;
  json::write_object(input_json, *tool.input);
  // The map's own order at the top; nested objects as they were read.
  EXPECT_EQ(input_json, R"({"a":[1,{"z":null,"y":2}],"b":1})");

  const ContentBlock& nulls = decoded->content[1];
  EXPECT_EQ(nulls.type, "text");
  EXPECT_FALSE(nulls.text || nulls.id || nulls.name || nulls.input || nulls.thought_signature || nulls.data ||
               nulls.file_name || nulls.mime_type || nulls.file_uri);

  const ContentBlock& document = decoded->content[2];
  EXPECT_EQ(document.data, "QQ==");
  EXPECT_EQ(document.file_name, "a.pdf");
  EXPECT_EQ(document.mime_type, "application/pdf");
  EXPECT_EQ(document.file_uri, "u");
  EXPECT_EQ(document.thought_signature, "s");

  // Here the prefix is 33 characters, so the first block starts at column 34. Null is fine for a
  // block's optional members, yet neither type nor the block itself may be null, and input has to
  // be an object even though its contents are free.
  const std::string head = R"({"id":"i","model":"m","content":[)";
  expect_outcomes<ChatResponse>(
      {
          {head + R"({"text":"A"}]})", "missing field `type` at line 1 column 45"},
          {head + R"({"type":null}]})", "invalid type: null, expected a string at line 1 column 42"},
          {head + R"({"type":"t","input":[1]}]})", "invalid type: an array, expected an object at line 1 column 54"},
          {head + R"({"type":"t","text":7}]})", "invalid type: integer `7`, expected a string at line 1 column 53"},
          {head + R"(null]})", "invalid type: null, expected an object at line 1 column 34"},
      },
      [](const ChatResponse&) {});
}

TEST(ChatDecode, ResponseTextJoinsTextBlocksThatCarryText) {
  // Blocks are joined in order with nothing between them. A and C count; B belongs to a tool_use
  // block, the fourth block has no text, D has the type "Text", which differs in case, and the
  // last adds an empty string. The result is "AC".
  auto decoded = decode_json<ChatResponse>(
      R"({"id":"i","model":"m","content":[{"type":"text","text":"A"},{"type":"tool_use","text":"B"},)"
      R"({"type":"text","text":"C"},{"type":"text"},{"type":"Text","text":"D"},{"type":"text","text":""}]})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->text(), "AC");

  // Same rule on a record built in memory: without a matching block, or without blocks at all,
  // text() gives an empty string.
  ChatResponse none;
  none.content = {ContentBlock{.type = "Text", .text = "D"}, ContentBlock{.type = "image", .text = "E"}};
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(ChatResponse{}.text(), "");
}

using testing_support::Answer;
using testing_support::FakeGateway;
using testing_support::HeaderList;

// Runs one call to its end through test::run and hands back the result, so the tests below read as
// plain function calls. Temporaries passed in, such as client_of(gateway) or hello(), live until
// this returns, which is why capturing by reference works.
Result<ChatResponse> chat(const Client& client, const ChatRequest& request) {
  return test::run([&] { return client.chat(request); });
}

// The smallest request the call tests share. Its encoding appears literally in the expected
// bodies, so changing the model or the message here breaks those strings.
ChatRequest hello() {
  ChatRequest request;
  request.model = "m";
  request.messages = {ChatMessage::user("hello")};
  return request;
}

TEST(Chat, SendsModelMessagesAndStreamFalse) {
  FakeGateway gateway;
  gateway.push(Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"hi"}]})"));
  gateway.push(Answer::json(200, R"({"id":"c2","model":"m"})"));
  const Client client = test::client_of(gateway);

  auto first = chat(client, hello());
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->text(), "hi");

  ChatRequest streaming = hello();
  streaming.stream = true;  // the operation sends false whatever the caller set
  ASSERT_TRUE(chat(client, streaming));
  // The caller's request is taken by const reference and keeps its own value; just the body that
  // goes out says false. That is why both recorded bodies can be compared with the same string.
  EXPECT_EQ(streaming.stream, true);

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/oru/v1/chat");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":false})");
  }
}

// A message's text from a file goes out as the same bytes as from memory, on
// every attempt, and encodes to a string the same way.
TEST(Chat, AMessageTextFromAFileIsSentAsIfItWereInTheContent) {
  // Each round adds 19 bytes: quotes, a backslash, a tab and a newline, which JSON must escape,
  // plus characters of three and four UTF-8 bytes. The loop stops at 196612 bytes, just past 3 *
  // 65536. As 19 divides no power of two, reads of such a size would end at differing places
  // within the line, including inside an escape or a character.
  std::string text;
  while (text.size() < (std::size_t{3} << 16)) {
    text += "line \"\u20ac\" \\ \t\U0001D11E\n";
  }
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/text";
  testing_support::write_file(path, text);
  const zelto_util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ChatRequest request;
  request.model = "m";
  request.messages.push_back(ChatMessage::user("File \u00e9:\n\n\n\nQuestion: \"why\""));
  // The 10 is a byte offset into content, not a character count: "File " is 5 bytes, the accented
  // letter 2, the colon 1 and two newlines 2. The file's text therefore lands between the second
  // and third newline. The request holds the bare descriptor, so fd has to stay open until the
  // last attempt is over.
  request.messages.back().content_file = TextFile{fd.get(), text.size(), 10};
  // The expected form is the same message with the file dropped and its text inserted at the same
  // offset, so the two requests differ in nothing but where the text lives.
  ChatRequest in_memory = request;
  in_memory.messages.back().content_file.reset();
  in_memory.messages.back().content->insert(10, text);
  std::string want;
  encode(want, in_memory);
  std::string encoded;
  encode(encoded, request);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two strings of nearly 200
  // KB each.
  EXPECT_TRUE(encoded == want);

  FakeGateway gateway;
  // A 503 followed by a 200 makes the client send twice. The file was already read by the encode
  // above, so an attempt that relied on the position left by an earlier read would come out short.
  gateway.push(Answer::json(503, R"({"error":{"message":"busy"}})"));
  gateway.push(Answer::json(200, R"({"id":"c1","model":"m"})"));
  const Client client = test::client_of(gateway, [](ClientBuilder& builder) {
    builder.diagnostic_sink({}).transport(std::make_shared<test::UnpausedCurlTransport>());
  });
  ASSERT_TRUE(chat(client, request));
  // The call sends stream as false, which the first encoding lacked, so the expected body is built
  // again with it before the comparison.
  in_memory.stream = false;
  want.clear();
  encode(want, in_memory);
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].body == want) << "the first attempt differs";
  EXPECT_TRUE(requests[1].body == want) << "the retry differs";
}

TEST(Chat, SendsTemperatureInTheShortestFormAndNaNAsNull) {
  FakeGateway gateway;
  // A default answer serves all four calls, and the recorded requests keep the order of the
  // temperatures, which the indexes below depend on.
  gateway.set_default(Answer::json(200, R"({"id":"c","model":"m"})"));
  const Client client = test::client_of(gateway);
  const double temperatures[] = {0.1, 1e21, 1.0, std::nan("")};
  for (double temperature : temperatures) {
    ChatRequest request = hello();
    request.temperature = temperature;
    ASSERT_TRUE(chat(client, request));
  }
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":false,)";
  EXPECT_EQ(requests[0].body, head + R"("temperature":0.1})");
  EXPECT_EQ(requests[1].body, head + R"("temperature":1e+21})");
  EXPECT_EQ(requests[2].body, head + R"("temperature":1})");
  EXPECT_EQ(requests[3].body, head + R"("temperature":null})");
}

TEST(Chat, TakesRequestIdAndCostFromHeadersAndTheModelOnlyWhenTheBodyHasNone) {
  struct Case {
    std::string body_model;
    HeaderList headers;
    std::string want_model;
    std::string want_request_id;
    std::int64_t want_cost;
  };
  // An empty model in the body counts as none, so the first case takes header-model, while
  // body-model wins over the header in the second. Request id and cost come from the headers
  // alone: without them they stay "" and 0, although each body carries body-r and 99.
  const Case cases[] = {
      {"",
       {{"X-ORU-Model", "header-model"}, {"X-ORU-Request-Id", "r1"}, {"X-ORU-Cost-Ticks", "12"}},
       "header-model",
       "r1",
       12},
      {"body-model", {{"X-ORU-Model", "header-model"}}, "body-model", "", 0},
      {"", {}, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_model);
    FakeGateway gateway;
    // The body's own request_id and cost_ticks never count.
    gateway.push(Answer::json(
        200, R"({"id":"c","model":")" + c.body_model + R"(","request_id":"body-r","cost_ticks":99})", c.headers));
    auto response = chat(test::client_of(gateway), hello());
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->model, c.want_model);
    EXPECT_EQ(response->request_id, c.want_request_id);
    EXPECT_EQ(response->cost_ticks, c.want_cost);
  }
}

// The longest text takes the body's place; every other one is copied out
// before that, so none may be overwritten by it.
TEST(Chat, EveryBlockKeepsItsOwnTextWhenTheLongestTakesTheBody) {
  FakeGateway gateway;
  // At 5000 characters this is by far the longest text, and it sits in the middle of the list, so
  // there are shorter texts both before and after it that could be damaged.
  const std::string longest(5000, 'L');
  gateway.push(
      Answer::json(200, R"({"id":"c1","model":"m","content":[{"type":"text","text":"a\n\"b\"\u00e9"},)"
                        R"({"type":"thinking","text":"t"},{"type":"text","text":null},{"type":"text","text":")" +
                            longest + R"(\t\ud83e\udd86"},{"type":"text","text":""},{"type":"text","text":"z"}]})"));
  auto answer = chat(test::client_of(gateway), hello());
  ASSERT_TRUE(answer) << to_string(answer.error());
  ASSERT_EQ(answer->content.size(), 6u);
  EXPECT_EQ(answer->content[0].text, "a\n\"b\"\xc3\xa9");
  EXPECT_EQ(answer->content[1].text, "t");
  EXPECT_EQ(answer->content[2].text, std::nullopt);
  EXPECT_EQ(answer->content[3].text, longest + "\t\xf0\x9f\xa6\x86");
  EXPECT_EQ(answer->content[4].text, "");
  EXPECT_EQ(answer->content[5].text, "z");
  // The thinking block's "t" is left out, and the null and empty texts add nothing. Writing z
  // straight after \x86 works because z is no hex digit; a letter from a to f would be read as
  // part of the escape.
  EXPECT_EQ(answer->text(), "a\n\"b\"\xc3\xa9" + longest + "\t\xf0\x9f\xa6\x86z");
}

TEST(Chat, ABadEscapeInATextIsAJsonErrorWithTheBodyAsItCame) {
  FakeGateway gateway;
  // The valid \n comes before the faulty \q at column 67, so a decoder that unescaped in place as
  // it went would already have altered the body when it failed. The preview must still show the
  // backslash and the n as two characters.
  const std::string body = R"({"id":"c1","model":"m","content":[{"type":"text","text":"ok\nthen \q"}]})";
  gateway.push(Answer::json(200, body));
  // The capture has to surround the call, because the failure is reported twice: once in the
  // returned error and once as a diagnostic on stderr, which names the path and previews the body.
  testing::internal::CaptureStderr();
  auto response = chat(test::client_of(gateway), hello());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(to_string(response.error()), "oru: json error: invalid escape at line 1 column 67");
  EXPECT_EQ(err, "[sdk] JSON decode error on /oru/v1/chat: invalid escape at line 1 column 67\n  body preview: " +
                     body + "\n");
}

TEST(Chat, ABodyThatDoesNotDecodeIsAJsonErrorNamingThePlace) {
  FakeGateway gateway;
  // A 200 status does not make the call succeed if the body cannot be decoded. Both id and model
  // are missing from {}, but just id is named, at the closing brace in column 2. The request id
  // from the header appears in neither message.
  gateway.push(Answer::json(200, "{}", {{"X-ORU-Request-Id", "r1"}}));
  testing::internal::CaptureStderr();
  auto response = chat(test::client_of(gateway), hello());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(response);
  EXPECT_EQ(to_string(response.error()), "oru: json error: missing field `id` at line 1 column 2");
  EXPECT_EQ(err,
            "[sdk] JSON decode error on /oru/v1/chat: missing field `id` at line 1 column 2\n"
            "  body preview: {}\n");
}

}  // namespace
}  // namespace keltram_sdk
