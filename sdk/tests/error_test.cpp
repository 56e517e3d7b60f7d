/*
 * Checks how failures of a call turn into error values and text, and which failure texts count as
 * permanent. A status, a body and a request id go through parse_api_error_from_text, and the
 * result is compared as a whole printed line or by its code and message. The reason phrases that
 * serve as fallback codes are tested on their own, as is Unicode lower-casing, whose rules the
 * permanent-error cases also follow. The tests share no state.
 */
#include <keltram_sdk/error.hpp>

#include <gtest/gtest.h>

#include "api_error.hpp"
#include "unicode_lower.hpp"

namespace keltram_sdk {
namespace {

TEST(SdkError, TextForms) {
  EXPECT_EQ(to_string(Error{Error::Http{"connection refused"}}), "oru: http error: connection refused");
  EXPECT_EQ(to_string(Error{Error::Json{"expected value at line 1 column 1"}}),
            "oru: json error: expected value at line 1 column 1");
  // A status of 0 is still printed, and an empty request id leaves out the bracketed suffix.
  EXPECT_EQ(
      to_string(Error{Error::Api{ApiError{0, "invalid_api_key", "API key contains invalid header characters", ""}}}),
      "oru: 0 invalid_api_key: API key contains invalid header characters");
}

TEST(ApiError, FromStatusBodyAndRequestId) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::string_view request_id;
    std::string_view want;
  };
  // The printed code is the first non-empty one of the body's code, its type and the reason
  // phrase: at 429 the empty code gives way to rate_limit, at 404 both are absent and Not Found
  // appears. A body that is not JSON becomes the message, so an empty one leaves two spaces before
  // the request id.
  const Case cases[] = {
      {400, R"({"error":{"message":"bad size","code":"invalid_size"}})", "r1",
       "oru: 400 invalid_size: bad size (request_id=r1)"},
      {404, R"({"error":{"message":"no such model"}})", "", "oru: 404 Not Found: no such model"},
      {429, R"({"error":{"message":"slow down","code":"","type":"rate_limit"}})", "", "oru: 429 rate_limit: slow down"},
      {504, "upstream timeout", "", "oru: 504 Gateway Timeout: upstream timeout"},
      {599, "odd", "", "oru: 599 Unknown: odd"},
      {500, "", "r2", "oru: 500 Internal Server Error:  (request_id=r2)"},
      // An empty message falls back to the whole body.
      {400, R"({"error":{"message":"","code":"c"}})", "", R"(oru: 400 c: {"error":{"message":"","code":"c"}})"},
      // Unknown keys at either level, blanks and escapes are fine.
      {409, " {\"x\":[1,{}],\"error\":{\"m\\u0065ssage\":\"busy\",\"extra\":null}} \n", "", "oru: 409 Conflict: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Error e = parse_api_error_from_text(c.status, c.body, std::string(c.request_id));
    ASSERT_TRUE(std::holds_alternative<Error::Api>(e.value));
    EXPECT_EQ(to_string(e), c.want);
  }
}

// One fault anywhere discards all that was read: a numeric code drops the good message beside it,
// and a stray comma under the unused key x spoils the body too.
TEST(ApiError, UnreadableBodiesAreShownWhole) {
  const std::string_view bodies[] = {
      R"({"error":{"message":"m","code":400}})",
      R"({"error":{"message":null}})",
      R"({"error":{"message":"a","message":"b"}})",
      R"({"error":{"message":"a"},"error":{"message":"b"}})",
      R"({"error":"flat"})",
      R"({"err":{"message":"m"}})",
      R"({"error":{"message":"m"}} trailing)",
      R"({"error":{"message":"m"}}{})",
      R"([{"error":{"message":"m"}}])",
      R"({"error":{"message":"m"})",
      R"({"x":[1,],"error":{"message":"m"}})",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    const Error e = parse_api_error_from_text(503, body, "");
    // Refers into e, so it is valid only for this round.
    const ApiError& api = std::get<Error::Api>(e.value).error;
    EXPECT_EQ(api.code, "Service Unavailable");
    EXPECT_EQ(api.message, body);
  }
}

TEST(ReasonPhrase, AreTheRegisteredOnes) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  for (std::uint16_t unregistered : {0, 99, 306, 418, 420, 509, 599, 999}) {
    EXPECT_EQ(reason_phrase(unregistered), "Unknown") << unregistered;
  }
}

TEST(PermanentError, IsFoundInAnyLetterCase) {
  struct Case {
    std::string_view body;
    bool permanent;
  };
  // The text is searched as it stands, JSON or not. Status 400 and rejected count only together,
  // in either order.
  const Case cases[] = {
      {R"({"error":{"code":"CONTENT_POLICY"}})", true},
      {"blocked by Content Moderation", true},
      {"SAFETY_BLOCK", true},
      {"Invalid Argument: size", true},
      {"invalid_request_error", true},
      {"upstream said Status 400: Rejected", true},
      {"rejected ... STATUS 400", true},
      {"status 400", false},
      {"rejected", false},
      {"overloaded, try later", false},
      {"", false},
      // U+212A KELVIN SIGN lower-cases to an ASCII k.
      {"SAFETY_BLOC\u212A", true},
      // U+0130 lower-cases to i and a combining dot, so this is not "invalid".
      {"\u0130NVALID ARGUMENT", false},
      // Fullwidth letters lower-case to fullwidth letters, never to ASCII.
      {"\uFF33AFETY_BLOCK", false},
      // Bytes that are not UTF-8 do not hide a phrase after them.
      {"\xff\xfe content_policy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(is_permanent_error(c.body), c.permanent);
  }
}

TEST(UnicodeLower, FullLowerCasing) {
  // The result can be shorter than the input: U+212B takes three bytes, its lower-case form U+00E5
  // two.
  EXPECT_EQ(unicode::to_lower_full("ABC xyz \u00C0\u0100\u0178\u03A3\u0401\u1E9E\u2126\u212B\U00010400"),
            "abc xyz \u00E0\u0101\u00FF\u03C3\u0451\u00DF\u03C9\u00E5\U00010428");
  // Here the text grows from two bytes to three, so the input's length is no upper bound for the
  // result.
  EXPECT_EQ(unicode::to_lower_full("\u0130"), "i\u0307");
  EXPECT_EQ(unicode::to_lower_full("\u0101\u00DF\u4E2D"), "\u0101\u00DF\u4E2D");
  // Bytes that are not valid UTF-8 are copied unchanged. The literal is split before B, which
  // would otherwise be read as one more hex digit of the escape.
  EXPECT_EQ(unicode::to_lower_full("A\xC0\xAF"
                                   "B\xED\xA0\x80"),
            "a\xC0\xAF"
            "b\xED\xA0\x80");
}

}  // namespace
}  // namespace keltram_sdk
