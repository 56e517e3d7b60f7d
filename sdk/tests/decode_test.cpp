// The reading rules every response record shares, shown on ImageResponse,
// whose members are all optional.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <keltram_sdk/audio.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/video.hpp>

#include "outcomes.hpp"

namespace keltram_sdk {
namespace {

using test::expect_outcomes;

TEST(JsonReader, RejectsMalformedJsonWithThePlaceOfTheFault) {
  // Where the place points depends on the fault. Input that ends early is reported one past its
  // last character, so three spaces give column 4. An unterminated string is reported at its
  // opening quote, a bad literal or number at its first character, and a bad escape at its
  // backslash. A plus sign cannot start a value at all, hence "expected value", whereas a lone
  // minus starts a number that turns out invalid. The last two rows use ordinary literals because
  // they need a real tab and a raw 0xFF byte.
  expect_outcomes<ImageResponse>({
      {"", "unexpected end of input at line 1 column 1"},
      {"   ", "unexpected end of input at line 1 column 4"},
      {R"({"model":"m")", "unexpected end of input at line 1 column 13"},
      {R"({"model":"m)", "unterminated string at line 1 column 10"},
      {R"({"model" "m"})", "expected `:` at line 1 column 10"},
      {R"({"model":"m" "x":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"model":"m",})", "expected a string key at line 1 column 14"},
      {R"({model:"m"})", "expected a string key at line 1 column 2"},
      {R"({"x":[1,2,]})", "expected value at line 1 column 11"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":'a'})", "expected value at line 1 column 6"},
      {R"({"x":tru})", "invalid literal at line 1 column 6"},
      {R"({"x":nullx})", "invalid literal at line 1 column 6"},
      {R"({"x":01})", "invalid number at line 1 column 6"},
      {R"({"x":1.})", "invalid number at line 1 column 6"},
      {R"({"x":-})", "invalid number at line 1 column 6"},
      {R"({"x":+1})", "expected value at line 1 column 6"},
      {R"({"x":"a\qb"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u12G4"})", "invalid escape at line 1 column 7"},
      {R"({"x":"\udc00"})", "lone surrogate in escape at line 1 column 7"},
      {R"({"x":"\ud800\u0041"})", "lone surrogate in escape at line 1 column 7"},
      {std::string("{\"x\":\"a\tb\"}"), "control character in string at line 1 column 8"},
      {std::string("{\"x\":\"a\xFF\"}"), "invalid UTF-8 at line 1 column 8"},
  });
}

TEST(JsonReader, AcceptsOnlyWhitespaceAfterTheRootObject) {
  // Space, tab, carriage return and newline are the whitespace accepted around the root. The last
  // row passes the length 3 explicitly, since a string built from the bare literal would stop at
  // the NUL and leave just the valid {}.
  expect_outcomes<ImageResponse>({
      {" \t\r\n{} \n\t", ""},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{}]", "trailing characters at line 1 column 3"},
      {"{},", "trailing characters at line 1 column 3"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
  });
}

TEST(JsonReader, RejectsARootThatIsNotAnObject) {
  // The type error names what was found and where it starts, after any leading space. A malformed
  // root such as nul is reported as a bad literal, not as a wrong type.
  expect_outcomes<ImageResponse>({
      {"[]", "invalid type: an array, expected an object at line 1 column 1"},
      {"null", "invalid type: null, expected an object at line 1 column 1"},
      {" \"images\"", "invalid type: a string, expected an object at line 1 column 2"},
      {"-4", "invalid type: integer `-4`, expected an object at line 1 column 1"},
      {"nul", "invalid literal at line 1 column 1"},
  });
}

TEST(JsonReader, ChecksUnknownMembersInFullAndRefusesAnyRepeatedKey) {
  expect_outcomes<ImageResponse>({
      {R"({"id":"x","url":"https://e/1","extra":{"a":[1,2.5e-3,true,false,null,{"b":"\u00e9"}]}})", ""},
      {R"({"extra":{"a":[1,{"b":tru}]}})", "invalid literal at line 1 column 23"},
      {R"({"extra":"a\x"})", "invalid escape at line 1 column 12"},
      {R"({"extra":1,"extra":2})", "duplicate field `extra` at line 1 column 12"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 14"},
      // Keys compare after unescaping.
      {R"({"model":"a","m\u006fdel":"b"})", "duplicate field `model` at line 1 column 14"},
  });
}

TEST(JsonReader, CountsLinesAndColumnsFromOne) {
  expect_outcomes<ImageResponse>({
      {"{\n  \"model\": \"m\",\n  \"cost_ticks\": 1.5\n}",
       "invalid type: floating point `1.5`, expected a 64-bit integer at line 3 column 17"},
      {"{\r\n\"images\": [\r\n  {\"format\": \"png\", \"index\": 0}\r\n]}",
       "missing field `base64` at line 3 column 31"},
  });
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutExhaustingTheStack) {
  // The limit counts levels within the value being read, not the records around it. After the 5
  // characters of {"x": the 1025th bracket is at column 1030, and with arrays at the root it is at
  // 1025. In the chat body 60 characters come first and each level takes 5, so the 1025th brace is
  // at 60 + 1024 * 5 + 1 = 5181.
  constexpr std::size_t DEEP = 100000;
  const std::string deep_unknown = R"({"x":)" + std::string(DEEP, '[') + std::string(DEEP, ']') + "}";
  const std::string deep_root = std::string(DEEP, '[') + std::string(DEEP, ']');
  std::string deep_any = R"({"id":"i","model":"m","content":[{"type":"tool_use","input":)";
  for (std::size_t i = 0; i < DEEP; ++i) {
    deep_any += R"({"a":)";
  }
  deep_any += "1" + std::string(DEEP, '}') + "}]}";
  auto unknown = decode_json<ImageResponse>(deep_unknown);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "nesting deeper than 1024 levels at line 1 column 1030");
  auto root = decode_json<ImageResponse>(deep_root);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "nesting deeper than 1024 levels at line 1 column 1025");
  auto any = decode_json<ChatResponse>(deep_any);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error(), "nesting deeper than 1024 levels at line 1 column 5181");

  // Up to the limit is fine.
  EXPECT_TRUE(decode_json<ImageResponse>(R"({"x":)" + std::string(1024, '[') + std::string(1024, ']') + "}"));
}

TEST(JsonReader, LeavesPayloadsInTheBodyAndUnescapesOnlyWhenNeeded) {
  auto body = padded_body(R"({"images":[{"base64":"QUJD","format":"png","index":0},)"
                          R"({"base64":"a\/b\u002Bc\"d","format":"jpeg","index":1}]})");
  auto decoded = decode(std::type_identity<ImageResponse>{}, body);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->images.size(), 2u);
  // A payload without escapes is a view straight into the body: same owner, and a data pointer at
  // the very place where QUJD stands.
  EXPECT_EQ(decoded->images[0].base64.owner().get(), body.get());
  EXPECT_EQ(decoded->images[0].base64, "QUJD");
  EXPECT_EQ(decoded->images[0].base64.data(), body->data() + body->find("QUJD"));
  // The escaped payload is shortened within the body's own storage, which works because these
  // escapes are longer than the characters they stand for. The bounds below confirm that no
  // separate buffer is used.
  EXPECT_EQ(decoded->images[1].base64, "a/b+c\"d");
  EXPECT_GE(decoded->images[1].base64.data(), body->data());
  EXPECT_LE(decoded->images[1].base64.data() + decoded->images[1].base64.size(), body->data() + body->size());

  // Copies share the body; the views outlive the original record.
  ImageResponse copy = *decoded;
  // Assigning an error destroys the original record and the reset drops this test's own reference,
  // so the body now lives on just through the views in the copy.
  decoded = tl::make_unexpected(std::string("dropped"));
  body.reset();
  EXPECT_EQ(copy.images[1].base64, "a/b+c\"d");
}

TEST(JsonReader, LeavesTheBodyAsItCameWhenADecodeFailsAfterUnescaping) {
  // The caller previews the body of a failed decode; it must not see half-unescaped text.
  const std::string text = R"({"images":[{"base64":"a\/b\/c","format":"png"}]})";
  auto body = padded_body(text);
  // The payload's escapes are valid and the fault, a missing index at column 46, comes after them.
  // Unescaping therefore has to wait until the whole decode is known to succeed, or be undone.
  auto decoded = decode(std::type_identity<ImageResponse>{}, body);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "missing field `index` at line 1 column 46");
  EXPECT_EQ(*body, text);

  // This time the fault lies inside the payload itself, after one valid escape. The body must
  // again compare equal to the text it was built from.
  const std::string bad_escape = R"({"images":[{"base64":"a\/b\qc","format":"png","index":0}]})";
  body = padded_body(bad_escape);
  decoded = decode(std::type_identity<ImageResponse>{}, body);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "invalid escape at line 1 column 27");
  EXPECT_EQ(*body, bad_escape);
}

TEST(JsonReader, DecodesABodyWithoutSpareCapacity) {
  // Passes a plain string instead of one from padded_body, so decode may not depend on room behind
  // the last character.
  auto body = std::make_shared<std::string>(R"({"model":"m"})");
  body->shrink_to_fit();
  auto decoded = decode(std::type_identity<ImageResponse>{}, body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->model, "m");
}

// `count` copies of `element`, comma-separated, with the column the one after `most` starts at.
struct List {
  std::string text;
  // Stays 0 when the list has no element after `most`, as in the list that exactly fills its cap.
  std::size_t past_cap_column = 0;
};
List list_of(std::string_view before, std::string_view element, std::size_t count, std::size_t most) {
  List list{std::string(before), 0};
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      list.text += ',';
    }
    // The comma is already in the text at this point, so the column is that of the element itself.
    // With 11 characters before the list and elements of 38, the third one starts at 11 + 39 + 39
    // + 1 = column 90. Size and column agree just as long as the text has no line break.
    if (i == most) {
      list.past_cap_column = list.text.size() + 1;
    }
    list.text += element;
  }
  return list;
}

TEST(JsonReader, ReadsEachReceivedListUpToItsCapAndNamesTheCapPastIt) {
  struct Case {
    std::string_view what;
    std::string_view before, element, after;
    std::size_t cap;
    std::function<tl::expected<std::size_t, std::string>(const std::string&)> decode;
    std::string_view message;
  };
  // Each row pairs the smallest useful element with a decoder that reduces the record to its item
  // count, so one loop can serve different record types. The elements must stay small: a video
  // takes 18 tokens with its comma, and 65536 of them make 1179648, below the limit of 4194304
  // tokens that would otherwise be hit first.
  const Case cases[] = {
      {"blocks", R"({"id":"i","model":"m","content":[)", R"({"type":"text","text":"a"})", "]}", MAX_CONTENT_BLOCKS,
       [](const std::string& t) {
         return decode_json<ChatResponse>(t).map([](const ChatResponse& r) { return r.content.size(); });
       },
       "more than 4096 content blocks (keltram_sdk::MAX_CONTENT_BLOCKS)"},
      {"citations", R"({"id":"i","model":"m","citations":[)", "{}", "]}", MAX_CITATIONS,
       [](const std::string& t) {
         return decode_json<ChatResponse>(t).map([](const ChatResponse& r) { return r.citations.size(); });
       },
       "more than 4096 citations (keltram_sdk::MAX_CITATIONS)"},
      {"images", R"({"images":[)", R"({"base64":"","format":"","index":0})", "]}", MAX_MEDIA_ITEMS,
       [](const std::string& t) {
         return decode_json<ImageResponse>(t).map([](const ImageResponse& r) { return r.images.size(); });
       },
       "more than 65536 images (keltram_sdk::MAX_MEDIA_ITEMS)"},
      {"videos", R"({"model":"v","videos":[)", R"({"base64":"","format":"","size_bytes":0,"index":0})", "]}",
       MAX_MEDIA_ITEMS,
       [](const std::string& t) {
         return decode_json<VideoResponse>(t).map([](const VideoResponse& r) { return r.videos.size(); });
       },
       "more than 65536 videos (keltram_sdk::MAX_MEDIA_ITEMS)"},
      {"clips", R"({"audio_clips":[)", R"({"base64":""})", "]}", MAX_MEDIA_ITEMS,
       [](const std::string& t) {
         return decode_json<MusicResponse>(t).map([](const MusicResponse& r) { return r.audio_clips.size(); });
       },
       "more than 65536 audio clips (keltram_sdk::MAX_MEDIA_ITEMS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const List full = list_of(c.before, c.element, c.cap, c.cap);
    auto decoded = c.decode(full.text + std::string(c.after));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.cap);
    // One element more than the cap must fail, and at the start of that element, which shows that
    // the reader stops there and not at the end of the list.
    const List over = list_of(c.before, c.element, c.cap + 1, c.cap);
    decoded = c.decode(over.text + std::string(c.after));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), fmt::format("{} at line 1 column {}", c.message, over.past_cap_column));
  }
}

TEST(JsonReader, StopsReadingItemsPastTheCountAskedFor) {
  const List three = list_of(R"({"images":[)", R"({"base64":"","format":"png","index":0})", 3, 2);
  const std::string body = three.text + "]}";
  // Three images pass when three are asked for. They also pass when the count is absent or 0, so
  // items_asked turns both into no limit of its own rather than a limit of none.
  EXPECT_TRUE(decode(std::type_identity<ImageResponse>{}, padded_body(body), 3));
  EXPECT_TRUE(decode(std::type_identity<ImageResponse>{}, padded_body(body), items_asked(std::nullopt)));
  EXPECT_TRUE(decode(std::type_identity<ImageResponse>{}, padded_body(body), items_asked(0)));
  auto decoded = decode(std::type_identity<ImageResponse>{}, padded_body(body), items_asked(2));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(),
            fmt::format("more images than the 2 asked for at line 1 column {}", three.past_cap_column));
  // The rest of the list is never looked at: a flood costs nothing past the count.
  decoded = decode(std::type_identity<ImageResponse>{}, padded_body(three.text + ",{]}"), items_asked(2));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("more images than the 2 asked for")) << decoded.error();
}

TEST(JsonReader, RefusesAnAnswerOfMoreTokensThanTheCapBeforeReadingIt) {
  // `{"x":[0,…,0]}` holds 2k + 5 tokens for k zeros.
  const auto zeros = [](std::size_t k) {
    std::string text = R"({"x":[0)";
    for (std::size_t i = 1; i < k; ++i) {
      text += ",0";
    }
    return text + "]}";
  };
  // The token count of this shape is odd for any k, so it cannot meet the cap exactly. With
  // 4194304 as the cap, k = 2097149 gives 4194303 tokens and passes; one more zero gives 4194305.
  // The token that goes over is the final brace, which is why the expected column equals the
  // length of the text.
  EXPECT_TRUE(decode_json<ImageResponse>(zeros((MAX_JSON_TOKENS - 5) / 2)));
  const std::string over = zeros((MAX_JSON_TOKENS - 5) / 2 + 1);
  auto decoded = decode_json<ImageResponse>(over);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(
      decoded.error(),
      fmt::format("more than 4194304 JSON tokens (keltram_sdk::MAX_JSON_TOKENS) at line 1 column {}", over.size()));
  // Strings count once, whatever they hold: escaped quotes included.
  std::string text = R"({"model":")";
  // Each round adds a comma, a colon and an escaped quote inside the string. Counting punctuation
  // there, or taking the escaped quote for the end, would go past the cap. The four characters
  // written decode to three, hence the size expected below.
  for (std::size_t i = 0; i < MAX_JSON_TOKENS; ++i) {
    text += R"(,:\")";
  }
  decoded = decode_json<ImageResponse>(text + "\"}");
  ASSERT_TRUE(decoded) << decoded.error().substr(0, 200);
  EXPECT_EQ(decoded->model.size(), MAX_JSON_TOKENS * 3);
}

TEST(JsonReader, BoundsTheValuesOfMembersThatHoldAnyJson) {
  const auto answer = [](std::size_t blocks, std::size_t values_each) {
    std::string text = R"({"id":"i","model":"m","content":[)";
    for (std::size_t b = 0; b < blocks; ++b) {
      text += b ? "," : "";
      text += R"({"type":"tool_use","input":{"a":[)";
      // The object and its array already count as two values, so values_each - 2 zeros follow.
      // Written as v + 2, the test cannot wrap around for a values_each below 2, as an unsigned
      // subtraction would.
      for (std::size_t v = 0; v + 2 < values_each; ++v) {
        text += v ? ",0" : "0";
      }
      text += "]}}";
    }
    return text + "]}";
  };
  // The object, its array and the numbers: the budget is shared by every block.
  EXPECT_TRUE(decode_json<ChatResponse>(answer(4, MAX_JSON_VALUES / 4)));
  auto decoded = decode_json<ChatResponse>(answer(4, MAX_JSON_VALUES / 4 + 1));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with(
      "more than 65536 values in members that hold any JSON (keltram_sdk::MAX_JSON_VALUES) at line 1 column "))
      << decoded.error();
}

}  // namespace
}  // namespace keltram_sdk
