/*
 * Reads a JSON answer into typed values with simdjson's on-demand parser and describes what is
 * wrong with a bad one by line and column. AnswerBody keeps the text alive with spare bytes behind
 * it; Reader opens the root object, reads values from it and finally checks that nothing follows.
 * A failed read records a fault and returns false, and the first fault is the one kept. Fault
 * wording comes from a second scan by the syntax functions, not from simdjson. Because payload
 * rewrites strings inside the body, the original bytes are put back before a fault is worded.
 */
#include "decode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include "records.hpp"

namespace keltram_sdk {

// simdjson may read this many bytes past the end of the text, so the spare room kept here must not
// be smaller.
static_assert(JSON_PADDING >= simdjson::SIMDJSON_PADDING);

// The text must not be null. Room is made before data() is taken, since reserve can move the
// bytes; moving the shared pointer afterwards leaves them in place. Changing the string later
// through another owner could invalidate data_.
AnswerBody::AnswerBody(std::shared_ptr<std::string> text) {
  if (text->capacity() < text->size() + JSON_PADDING) {
    text->reserve(text->size() + JSON_PADDING);
  }
  data_ = text->data();
  size_ = text->size();
  capacity_ = text->capacity();
  owner_ = std::move(text);
}

// Counts on JSON_PADDING readable bytes after the spooled text. Members are initialised in
// declaration order, so size_ has to be declared before capacity_.
AnswerBody::AnswerBody(std::shared_ptr<Transport::SpooledBody> spooled)
    : data_(spooled->data()), size_(spooled->text().size()), capacity_(size_ + JSON_PADDING) {
  owner_ = std::move(spooled);
}

// Reserving before the copy lets AnswerBody take the string without allocating again.
std::shared_ptr<std::string> padded_body(std::string_view text) {
  auto body = std::make_shared<std::string>();
  body->reserve(text.size() + JSON_PADDING);
  body->assign(text);
  return body;
}

}  // namespace keltram_sdk

namespace keltram_sdk::decoding {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number token for a message; a pathological one is cut short.
std::string quoted_number(std::string_view token) {
  constexpr std::size_t LONGEST = 40;
  if (token.size() > LONGEST) {
    return fmt::format("`{}…`", token.substr(0, LONGEST));
  }
  return fmt::format("`{}`", token);
}

// At least the number of values a well-formed JSON text holds: each one after
// the first in a container follows a comma, and each container is one more.
std::size_t count_values(std::string_view text) {
  // For `{"a":[1,2]}` the count goes 1, then 2 at the brace, 3 at the bracket and 4 at the comma:
  // two containers and two numbers. An empty `[]` gives 2, so the result can be too high but not
  // too low.
  std::size_t count = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      ++count;
    }
  }
  return count;
}

// Goes by spelling, not by value: `1e3` is not an integer token.
bool is_integer_token(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

// What a well-formed value is, in the words of a type mismatch.
std::string found(od::json_type type, std::string_view token) {
  switch (type) {
    case od::json_type::null:
      return "null";
    case od::json_type::boolean:
      return fmt::format("boolean `{}`", token);
    case od::json_type::number:
      return fmt::format("{} {}", is_integer_token(token) ? "integer" : "floating point", quoted_number(token));
    case od::json_type::string:
      return "a string";
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
  }
  return "a value";
}

}  // namespace

Reader::Reader(const AnswerBody& body) : body_(body) {}

// The token points into the body's own buffer, so the distance from its start is the byte offset.
std::size_t Reader::offset_of(od::value& value) {
  return static_cast<std::size_t>(value.raw_json_token().data() - base());
}

std::size_t Reader::current_offset() {
  const char* location = nullptr;
  if (document_.current_location().get(location) == simdjson::SUCCESS) {
    return static_cast<std::size_t>(location - base());
  }
  return body_.size();
}

// Meant for when an object has just been read to its end. With `{"a":1 }` and two spaces after it,
// the position 10 moves back to 8 and the result is 7, the brace.
std::size_t Reader::closing_brace() {
  std::size_t pos = current_offset();
  while (pos > 0 && is_space(body_[pos - 1])) {
    --pos;
  }
  return pos > 0 ? pos - 1 : 0;
}

bool Reader::open_root() {
  // Runs before the parser sees the text, so one with too many tokens is refused before it is
  // indexed.
  if (const auto past = syntax::past_tokens(body_.view(), MAX_JSON_TOKENS)) {
    return fail(fmt::format("more than {} JSON tokens (keltram_sdk::MAX_JSON_TOKENS)", MAX_JSON_TOKENS), *past);
  }
  const simdjson::padded_string_view text(body_.data(), body_.size(), body_.capacity());
  if (auto error = parser_.iterate(text).get(document_); error != simdjson::SUCCESS) {
    return simdjson_fault(error, 0);
  }
  od::json_type type{};
  if (document_.type().get(type) != simdjson::SUCCESS) {
    return syntax_fault(0);
  }
  if (type != od::json_type::object) {
    // The whole text is checked first, so a broken array such as `[1,` is reported as bad syntax
    // and not as the wrong type.
    if (auto fault = syntax::check_document(body_.view())) {
      return fail(std::move(fault->message), fault->offset);
    }
    std::string_view token;
    if (document_.raw_json_token().get(token) != simdjson::SUCCESS) {
      return syntax_fault(0);
    }
    while (!token.empty() && is_space(token.back())) {
      token.remove_suffix(1);
    }
    return fail(fmt::format("invalid type: {}, expected an object", found(type, token)),
                static_cast<std::size_t>(token.data() - base()));
  }
  if (auto error = document_.get_object().get(root_); error != simdjson::SUCCESS) {
    return simdjson_fault(error, 0);
  }
  return true;
}

// Call it only once the root object has been read to its end, since an unread field would also
// count as text left over. In `{} x` the fault is at offset 3.
bool Reader::check_end() {
  const char* location = nullptr;
  if (document_.current_location().get(location) != simdjson::SUCCESS) {
    return true;  // nothing after the root object
  }
  return syntax_fault(static_cast<std::size_t>(location - base()));
}

// Returns the value's offset for use in later faults. When it returns nothing, the fault is
// already recorded and the caller just returns false.
std::optional<std::size_t> Reader::expect(od::value& value, od::json_type type, std::string_view what) {
  const std::size_t at = offset_of(value);
  od::json_type found_type{};
  if (value.type().get(found_type) != simdjson::SUCCESS) {
    syntax_fault(at);
    return std::nullopt;
  }
  if (found_type != type) {
    type_fault(value, at, what);
    return std::nullopt;
  }
  return at;
}

// The object handed out shares the parser's single forward pass, so read its fields before moving
// the parent on.
bool Reader::open(od::value value, od::object& out) {
  const auto at = expect(value, od::json_type::object, "an object");
  if (!at) {
    return false;
  }
  if (value.get_object().get(out) != simdjson::SUCCESS) {
    return syntax_fault(*at);
  }
  return true;
}

bool Reader::open(od::value value, od::array& out) {
  const auto at = expect(value, od::json_type::array, "an array");
  if (!at) {
    return false;
  }
  if (value.get_array().get(out) != simdjson::SUCCESS) {
    return syntax_fault(*at);
  }
  return true;
}

// Records no fault, so after false the caller can still read the value as its expected type.
bool Reader::is_null(od::value& value) {
  od::json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS || type != od::json_type::null) {
    return false;
  }
  // A malformed literal such as `nul` is not null; reading it as the expected type reports it.
  bool null = false;
  return value.is_null().get(null) == simdjson::SUCCESS && null;
}

bool Reader::skip(od::value value) {
  // On-demand would step over the value without looking inside; check it all.
  auto end = syntax::check_value(body_.view(), offset_of(value));
  if (!end) {
    return fail(std::move(end.error().message), end.error().offset);
  }
  return true;
}

bool Reader::read(od::value value, std::string& out) {
  const auto at = expect(value, od::json_type::string, "a string");
  if (!at) {
    return false;
  }
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return syntax_fault(*at);
  }
  // Copied because the view points into the parser's string buffer, not into the body.
  out.assign(text);
  return true;
}

bool Reader::read(od::value value, bool& out) {
  const auto at = expect(value, od::json_type::boolean, "a boolean");
  if (!at) {
    return false;
  }
  // The type check goes by the first character, so `trve` passes it and is caught only here.
  if (value.get_bool().get(out) != simdjson::SUCCESS) {
    return syntax_fault(*at);
  }
  return true;
}

// Reading 2147483648 as 32 bits succeeds as an int64 but fails the range test, and ends as an
// invalid integer value. A `1.5` fails in get_int64 and ends as an invalid type, floating point.
template <class Int>
bool Reader::read_integer(od::value value, Int& out, std::string_view expected) {
  const auto at = expect(value, od::json_type::number, expected);
  if (!at) {
    return false;
  }
  std::int64_t number = 0;
  const auto error = value.get_int64().get(number);
  if (error == simdjson::SUCCESS && number >= std::numeric_limits<Int>::min() &&
      number <= std::numeric_limits<Int>::max()) {
    out = static_cast<Int>(number);
    return true;
  }
  // The two excluded errors can come from a well-formed number that does not fit; others mean the
  // text itself is broken.
  if (error != simdjson::SUCCESS && error != simdjson::INCORRECT_TYPE && error != simdjson::NUMBER_OUT_OF_RANGE) {
    return syntax_fault(*at);
  }
  // A fraction, an exponent, or an integer out of range; the token says which.
  auto end = syntax::check_value(body_.view(), *at);
  if (!end) {
    return fail(std::move(end.error().message), end.error().offset);
  }
  const std::string_view token(base() + *at, *end - *at);
  if (is_integer_token(token)) {
    return fail(fmt::format("invalid value: integer {}, expected {}", quoted_number(token), expected), *at);
  }
  return fail(fmt::format("invalid type: floating point {}, expected {}", quoted_number(token), expected), *at);
}

bool Reader::read(od::value value, std::int32_t& out) { return read_integer(value, out, "a 32-bit integer"); }

bool Reader::read(od::value value, std::int64_t& out) { return read_integer(value, out, "a 64-bit integer"); }

bool Reader::read(od::value value, JsonObject& out) {
  const auto at = expect(value, od::json_type::object, "an object");
  if (!at) {
    return false;
  }
  // Checked first (depth included), then built by nlohmann, whose parser does not recurse.
  auto end = syntax::check_value(body_.view(), *at);
  if (!end) {
    return fail(std::move(end.error().message), end.error().offset);
  }
  // The total runs over all such members this Reader reads, so many small objects reach the limit
  // as one big one does. It is tested before parsing, so the excess is never built.
  json_values_ += count_values(std::string_view(base() + *at, *end - *at));
  if (json_values_ > MAX_JSON_VALUES) {
    return fail(fmt::format("more than {} values in members that hold any JSON (keltram_sdk::MAX_JSON_VALUES)",
                            MAX_JSON_VALUES),
                *at);
  }
  // The last argument turns exceptions off: bad input gives a discarded value, which the object
  // test below refuses.
  Json parsed = Json::parse(base() + *at, base() + *end, nullptr, false);
  if (!parsed.is_object()) {
    return fail("invalid JSON object", *at);
  }
  out.clear();
  for (auto& [key, member] : parsed.get_ref<Json::object_t&>()) {
    out.insert_or_assign(key, std::move(member));
  }
  return true;
}

// Hands out a view into the body instead of a copy, so large strings are not duplicated. The view
// needs the body to stay alive, and a later fault puts the escaped bytes back under it, so do not
// use it after a failure.
bool Reader::payload(od::value value, std::string_view& out) {
  const auto at = expect(value, od::json_type::string, "a string");
  if (!at) {
    return false;
  }
  // The token runs from the opening quote to the next structural character.
  std::string_view token = value.raw_json_token();
  while (!token.empty() && is_space(token.back())) {
    token.remove_suffix(1);
  }
  // A lone quote would make the subtraction of 2 below wrap around.
  if (token.size() < 2 || token.back() != '"') {
    return syntax_fault(*at);
  }
  char* const content = body_.data() + *at + 1;
  std::size_t length = token.size() - 2;
  if (std::memchr(content, '\\', length) != nullptr) {
    // Keep the original bytes: a later fault must describe, and preview, the body as it came.
    modified_.push_back({*at + 1, std::string(content, length)});
    auto unescaped = syntax::unescape_in_place(content, length);
    if (!unescaped) {
      // The error's offset counts from the string's content, which begins one byte after the
      // opening quote.
      return fail(std::move(unescaped.error().message), *at + 1 + unescaped.error().offset);
    }
    // Unescaping shortens the text: `a\/b` takes 4 bytes and becomes `a/b`, so the view covers 3.
    length = *unescaped;
  }
  out = std::string_view(content, length);
  return true;
}

// Null empties out and counts as success. A string is returned with its escapes still in place,
// and the body is not changed.
bool Reader::nullable_raw_text(od::value value, std::optional<std::string_view>& out) {
  if (is_null(value)) {
    out.reset();
    return true;
  }
  const std::size_t at = offset_of(value);
  od::json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS) {
    return syntax_fault(at);
  }
  if (type != od::json_type::string) {
    return type_fault(value, at, "a string");
  }
  auto end = syntax::check_value(body_.view(), at);
  if (!end) {
    return fail(std::move(end.error().message), end.error().offset);
  }
  if (*end < at + 2) {
    return syntax_fault(at);
  }
  // The end is exclusive and both quotes are dropped: `"ab"` at offset 10 ends at 14, giving 2
  // bytes from offset 11.
  out = body_.view().substr(at + 1, *end - at - 2);
  return true;
}

void Reader::restore_body() {
  // Goes backwards so that, if a range was saved twice, the oldest bytes are written last.
  // Clearing the list makes a second call do nothing.
  for (auto it = modified_.rbegin(); it != modified_.rend(); ++it) {
    std::memcpy(body_.data() + it->offset, it->original.data(), it->original.size());
  }
  modified_.clear();
}

// Keeps only the first fault, so callers further up can fail again without hiding the cause. The
// constant false lets them return the call directly.
bool Reader::fail(std::string message, std::size_t offset) {
  restore_body();
  if (!fault_) {
    fault_ = syntax::Fault{std::move(message), offset};
  }
  return false;
}

// The body is restored first, because an unescaped quote inside a string would look like a fault
// of its own. The offset passed in is used only when the full scan finds nothing wrong.
bool Reader::syntax_fault(std::size_t near) {
  restore_body();
  if (auto fault = syntax::check_document(body_.view())) {
    return fail(std::move(fault->message), fault->offset);
  }
  return fail("invalid JSON", near);
}

bool Reader::simdjson_fault(simdjson::error_code error, std::size_t near) {
  switch (error) {
    // Neither of these two errors points at a place in the text, so no scan is made.
    case simdjson::CAPACITY:
      return fail("body too large to decode", 0);
    case simdjson::MEMALLOC:
      return fail("out of memory while decoding", 0);
    default:
      return syntax_fault(near);
  }
}

// Checks the value before naming its type, so a malformed one is reported as bad syntax. A
// well-formed `7` where text belongs gives "invalid type: integer `7`, expected a string".
bool Reader::type_fault(od::value& value, std::size_t offset, std::string_view expected) {
  restore_body();
  auto end = syntax::check_value(body_.view(), offset);
  if (!end) {
    return fail(std::move(end.error().message), end.error().offset);
  }
  od::json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS) {
    return syntax_fault(offset);
  }
  const std::string_view token(base() + offset, *end - offset);
  return fail(fmt::format("invalid type: {}, expected {}", found(type, token), expected), offset);
}

bool Reader::duplicate(std::string_view key, std::size_t offset) {
  return fail(fmt::format("duplicate field `{}`", key), offset);
}

// An absent field has no position of its own, so the fault points at the end of the object that
// lacks it.
bool Reader::missing(std::string_view key) { return fail(fmt::format("missing field `{}`", key), closing_brace()); }

// A limit below the cap came from the request, and the message says so; otherwise it names the
// constant. With a cap of 100, a limit of 10 gives "than the 10 asked for".
bool Reader::too_many(const ListCap& cap, std::size_t most, std::size_t offset) {
  if (most < cap.most) {
    return fail(fmt::format("more {} than the {} asked for", cap.what, most), offset);
  }
  return fail(fmt::format("more than {} {} (keltram_sdk::{})", most, cap.what, cap.name), offset);
}

std::string Reader::description() {
  restore_body();
  const syntax::Fault fault = fault_.value_or(syntax::Fault{"invalid JSON", 0});
  const std::string_view text(body_.view());
  // Clamped so that the substring and the column stay inside the text.
  const std::size_t offset = std::min(fault.offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fmt::format("{} at line {} column {}", fault.message, line, offset - line_start + 1);
}

}  // namespace keltram_sdk::decoding
