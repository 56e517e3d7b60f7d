/*
 * Pins the exact text that the JSON writer produces for strings, doubles, whole values and objects
 * built member by member. The write functions put their text into a string owned by the caller, so
 * the helpers start from an empty one and the test that reuses its string clears it first.
 * Comparing whole texts fixes spacing, key order and number form as well as content.
 */
#include <keltram_sdk/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json_writer.hpp"

namespace keltram_sdk {
namespace {

// The text is a view with its own length, so a NUL inside it is escaped and does not end it.
std::string string_json(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

std::string number_json(double value) {
  std::string out;
  json::write_number(out, value);
  return out;
}

TEST(JsonWriter, WritesStringsWithStandardEscaping) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"sv, "\"\\u0001\\u001f\x7f\""sv},
      {"nul\0in"sv, R"("nul\u0000in")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\xA6\x86", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\xA6\x86\""},
      // Escapes in the middle of long plain runs, on both sides of an 8-byte boundary.
      {"0123456\"89abcdef\n", R"("0123456\"89abcdef\n")"},
      {"01234567\\9abcdefg", R"("01234567\\9abcdefg")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(string_json(c.text), c.want);
  }
}

TEST(JsonWriter, ReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A sequence that is valid until it is cut off yields one U+FFFD (EF BF BD). Where the second
  // byte cannot follow the first, each byte yields its own, so ED A0 80 gives three.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // cut short at the end
      {"\xE2\x80", "\"\xEF\xBF\xBD\""},                              // one replacement for the cut sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
      {"\xE2\x80"
       "abcdefgh",
       "\"\xEF\xBF\xBD"
       "abcdefgh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(string_json(c.text), c.want);
  }
}

// Whole numbers lose their fraction, negative zero keeps its sign, and NaN and the infinities
// become null because JSON has no form for them.
TEST(JsonWriter, WritesDoublesInTheShortestFormThatReadsBack) {
  EXPECT_EQ(number_json(0.1), "0.1");
  EXPECT_EQ(number_json(1e21), "1e+21");
  EXPECT_EQ(number_json(1.0), "1");
  EXPECT_EQ(number_json(-0.0), "-0");
  EXPECT_EQ(number_json(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(number_json(5e-324), "5e-324");
  EXPECT_EQ(number_json(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  EXPECT_EQ(number_json(std::nan("")), "null");
  EXPECT_EQ(number_json(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(number_json(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, WritesAnyJsonValueCompactlyInItsOwnKeyOrder) {
  // The integer 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit integer nor a
  // double can hold exactly.
  Json value = Json::parse(R"({"z":1,"a":[true,null,-5,18446744073709551615,2.5,"x\"y"],"m":{"k":{}},"e":[]})");
  std::string out;
  json::write_value(out, value);
  EXPECT_EQ(out, R"({"z":1,"a":[true,null,-5,18446744073709551615,2.5,"x\"y"],"m":{"k":{}},"e":[]})");

  Json built;
  built["second"] = std::nan("");
  built["first"] = Json::array();
  out.clear();
  json::write_value(out, built);
  EXPECT_EQ(out, R"({"second":null,"first":[]})");
}

TEST(JsonWriter, WritesDeeplyNestedValuesWithoutRecursion) {
  constexpr int DEPTH = 100000;
  Json value = Json::array();
  // Starts at 1 because value is already one array: 99999 wraps make 100000 levels. Moving avoids
  // copying the nest built so far at each step.
  for (int i = 1; i < DEPTH; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  std::string out;
  json::write_value(out, value);
  EXPECT_EQ(out, std::string(DEPTH, '[') + std::string(DEPTH, ']'));
  // nlohmann's destructor of such a value is iterative as well; leaving scope must not crash.
}

// Only an empty optional is left out: 0, false and a JSON null held in an optional are written.
// Members of a JsonObject come out sorted by key, aa before zz despite the order of insertion,
// while the nested value keeps y before x.
TEST(JsonWriter, ObjectWriterLeavesOutAbsentMembersAndKeepsOrder) {
  std::string out;
  json::ObjectWriter object(out);
  object.string("s", "v");
  object.optional("absent", std::optional<std::string>{});
  object.optional("n", std::optional<std::int32_t>{0});
  object.optional("b", std::optional<bool>{false});
  object.optional("d", std::optional<double>{0.5});
  object.optional("j", std::optional<Json>{Json(nullptr)});
  JsonObject extra;
  extra.emplace("zz", 1);
  extra.emplace("aa", Json::parse(R"({"y":1,"x":2})"));
  object.members(extra);
  object.close();
  EXPECT_EQ(out, R"({"s":"v","n":0,"b":false,"d":0.5,"j":null,"aa":{"y":1,"x":2},"zz":1})");
}

}  // namespace
}  // namespace keltram_sdk
