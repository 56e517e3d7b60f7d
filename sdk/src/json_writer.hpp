#pragma once
// The compact JSON writer every request record is written with: keys in the
// order the caller writes them, no whitespace, standard escaping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <keltram_sdk/json.hpp>

namespace keltram_sdk {

namespace json {

// Appends `text` quoted: quote, backslash and control characters escaped ("/" and
// non-ASCII as they are); a byte sequence that is not UTF-8 becomes U+FFFD.
void write_string(std::string& out, std::string_view text);

// Appends the shortest form that reads back to the same double; NaN and infinities as null.
void write_number(std::string& out, double value);

void write_integer(std::string& out, std::int64_t value);

// Appends any JSON value compactly, objects in their own key order. Depth costs heap, not stack.
void write_value(std::string& out, const Json& value);

void write_object(std::string& out, const JsonObject& object);

// Writes one object member by member; absent optionals are left out.
// Distinct names per type, so a string literal never turns into a boolean.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void string(std::string_view key, std::string_view value) {
    this->key(key);
    write_string(out_, value);
  }
  void boolean(std::string_view key, bool value) {
    this->key(key);
    out_.append(value ? "true" : "false");
  }
  void integer(std::string_view key, std::int64_t value) {
    this->key(key);
    write_integer(out_, value);
  }
  void number(std::string_view key, double value) {
    this->key(key);
    write_number(out_, value);
  }
  void value(std::string_view key, const Json& value) {
    this->key(key);
    write_value(out_, value);
  }
  void object(std::string_view key, const JsonObject& value) {
    this->key(key);
    write_object(out_, value);
  }

  // Writes the member only when the optional holds a value.
  template <class T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) {
      put(key, *value);
    }
  }

  // Writes the member in the JSON form of its type; an optional as optional() does.
  template <class T>
  void put(std::string_view key, const T& value) {
    if constexpr (requires {
                    value.has_value();
                    *value;
                  }) {
      optional(key, value);
    } else if constexpr (std::is_same_v<T, Json>) {
      this->value(key, value);  // first: a Json converts to nearly anything
    } else if constexpr (std::is_same_v<T, JsonObject>) {
      object(key, value);
    } else if constexpr (std::is_same_v<T, bool>) {
      boolean(key, value);
    } else if constexpr (std::is_integral_v<T>) {
      integer(key, value);
    } else if constexpr (std::is_same_v<T, double>) {
      number(key, value);
    } else {
      // A payload converts only explicitly.
      static_assert(std::is_constructible_v<std::string_view, const T&>, "no JSON form for this member type");
      string(key, std::string_view(value));
    }
  }

  // Every entry of `members` as a member of this object, in the map's order.
  void members(const JsonObject& members) {
    for (const auto& [name, member] : members) {
      value(name, member);
    }
  }

  // Writes `items` as an array, each through `write_item(out, item)`.
  template <class Range, class WriteItem>
  void array(std::string_view key, const Range& items, WriteItem write_item) {
    this->key(key);
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) {
        out_.push_back(',');
      }
      first = false;
      write_item(out_, item);
    }
    out_.push_back(']');
  }

  void close() { out_.push_back('}'); }

 private:
  void key(std::string_view name) {
    if (!empty_) {
      out_.push_back(',');
    }
    empty_ = false;
    write_string(out_, name);
    out_.push_back(':');
  }

  std::string& out_;
  bool empty_ = true;
};

}  // namespace json
}  // namespace keltram_sdk
