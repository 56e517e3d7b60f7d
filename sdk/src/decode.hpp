#pragma once
// The strict reader behind every response record: simdjson on-demand over the
// body in place, with what on-demand leaves out added back: every field seen
// (duplicates, unknown keys), skipped values checked in full, nothing after the
// root, integers only as in-range JSON integers, and one family of descriptions
// that end with the line and column.
#include <algorithm>
#include <cassert>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <keltram_sdk/json.hpp>
#include <keltram_sdk/payload.hpp>
#include <tl/expected.hpp>

#include "answer_body.hpp"
#include "json_writer.hpp"
#include "syntax.hpp"

namespace keltram_sdk::decoding {

namespace od = simdjson::ondemand;

class Reader;

// How one member of a record is read from its value and, for a record that
// is also sent, written back under its key.
template <class R>
struct Binding {
  bool (*read)(Reader&, od::value, R&) = nullptr;
  void (*write)(json::ObjectWriter&, std::string_view, const R&) = nullptr;  // null: never sent
};

// One member a record knows: its key and how it is read and written, so a
// table row names both and no position has to match.
template <class R>
struct Member {
  using Record = R;
  std::string_view name;
  Binding<R> bind;
  bool required = false;
};

inline constexpr bool REQUIRED = true;

// The most elements a received list is read to, so that what an answer
// decodes to stays near its size: a tiny element can cost a record many times
// its bytes. Past it the answer fails, naming the cap.
struct ListCap {
  std::size_t most = 0;
  std::string_view what;     // the elements, e.g. "content blocks"
  std::string_view name;     // the public constant that documents it
  bool media_items = false;  // lowered further to the count the request asked for
};

class Reader {
 public:
  explicit Reader(const AnswerBody& body);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the whole body as one T through `read(reader, object, out)`; a list
  // of media items holds at most `items_asked` of them (when it is below its cap).
  template <class T, class ReadRecord>
  static tl::expected<T, std::string> decode(const AnswerBody& body, ReadRecord read,
                                             std::size_t items_asked = SIZE_MAX) {
    Reader reader(body);
    reader.items_asked_ = items_asked;
    T out{};
    if (reader.open_root() && read(reader, reader.root_, out) && reader.check_end()) {
      return out;
    }
    return tl::make_unexpected(reader.description());
  }

  // Reads each member into `out` through its row of `known` (a repeat fails),
  // unknown ones checked and skipped (a repeat fails too); then missing required
  // members fail.
  template <class Record, std::size_t N>
  bool fields(od::object& object, const Member<Record> (&known)[N], Record& out) {
    std::bitset<N> seen;
    std::unordered_set<std::string_view> others;  // views into the reader's key storage
    for (auto member_result : object) {
      od::field member;
      if (std::move(member_result).get(member) != simdjson::SUCCESS) {
        return syntax_fault(current_offset());
      }
      const std::size_t key_offset = static_cast<std::size_t>(member.key().raw() - base()) - 1;
      std::string_view key;
      if (member.unescaped_key().get(key) != simdjson::SUCCESS) {
        return syntax_fault(key_offset);
      }
      std::size_t index = 0;
      while (index < N && known[index].name != key) {
        ++index;
      }
      if (index == N) {
        if (!others.insert(key).second) {
          return duplicate(key, key_offset);
        }
        if (!skip(member.value())) {
          return false;
        }
        continue;
      }
      if (seen[index]) {
        return duplicate(key, key_offset);
      }
      seen.set(index);
      if (!known[index].bind.read(*this, member.value(), out)) {
        return false;
      }
    }
    for (std::size_t index = 0; index < N; ++index) {
      if (known[index].required && !seen[index]) {
        return missing(known[index].name);
      }
    }
    return true;
  }

  bool read(od::value value, std::string& out);
  bool read(od::value value, bool& out);
  bool read(od::value value, std::int32_t& out);
  bool read(od::value value, std::int64_t& out);
  // Any JSON object; its own nested objects keep their key order.
  bool read(od::value value, JsonObject& out);

  // A string left where it lies in the body: a view, unescaped in place only
  // when it holds a backslash.
  bool payload(od::value value, std::string_view& out);
  // The same, holding the body along with the view.
  bool payload(od::value value, Payload& out) {
    std::string_view text;
    if (!payload(value, text)) {
      return false;
    }
    out = Payload(body_.owner(), text);
    return true;
  }

  // A string that may be null, checked in full and left where it lies with
  // its escapes: the caller unescapes it (syntax::unescape_in_place) once the
  // body is no longer needed as it came.
  bool nullable_raw_text(od::value value, std::optional<std::string_view>& out);

  // null reads as absent; anything else as T.
  template <class T>
  bool nullable(od::value value, std::optional<T>& out) {
    if (is_null(value)) {
      out.reset();
      return true;
    }
    return read(value, out.emplace());
  }

  // A JSON array whose elements are all records of type T, at most as many as `cap` allows.
  template <class T, class ReadRecord>
  bool records(od::value value, std::vector<T>& out, ReadRecord read_record, const ListCap& cap) {
    od::array array;
    if (!open(value, array)) {
      return false;
    }
    const std::size_t most = cap.media_items ? std::min(cap.most, items_asked_) : cap.most;
    std::size_t count = 0;
    for (auto element_result : array) {
      od::value element;
      if (std::move(element_result).get(element) != simdjson::SUCCESS) {
        return syntax_fault(current_offset());
      }
      if (count++ == most) {
        return too_many(cap, most, offset_of(element));
      }
      od::object object;
      if (!open(element, object) || !read_record(*this, object, out.emplace_back())) {
        return false;
      }
    }
    return true;
  }

  // The null-as-default rule: null (like a missing key) reads as the empty list.
  template <class T, class ReadRecord>
  bool null_as_default(od::value value, std::vector<T>& out, ReadRecord read_record, const ListCap& cap) {
    out.clear();
    return is_null(value) || records(value, out, read_record, cap);
  }

  // A record that may be null, which reads as absent.
  template <class T, class ReadRecord>
  bool nullable_record(od::value value, std::optional<T>& out, ReadRecord read_record) {
    if (is_null(value)) {
      out.reset();
      return true;
    }
    od::object object;
    return open(value, object) && read_record(*this, object, out.emplace());
  }

 private:
  const char* base() const { return body_.data(); }
  std::size_t offset_of(od::value& value);
  std::size_t current_offset();
  // The position of the '}' that closed the object just read.
  std::size_t closing_brace();

  bool open_root();
  bool check_end();
  // The value's offset when it is of `type`; otherwise the fault is recorded
  // (a type mismatch described with `what` as the expected type).
  std::optional<std::size_t> expect(od::value& value, od::json_type type, std::string_view what);
  bool open(od::value value, od::object& out);
  bool open(od::value value, od::array& out);
  bool is_null(od::value& value);
  bool skip(od::value value);
  template <class Int>
  bool read_integer(od::value value, Int& out, std::string_view expected);

  void restore_body();
  bool fail(std::string message, std::size_t offset);
  bool syntax_fault(std::size_t near);
  bool simdjson_fault(simdjson::error_code error, std::size_t near);
  bool type_fault(od::value& value, std::size_t offset, std::string_view expected);
  bool duplicate(std::string_view key, std::size_t offset);
  bool missing(std::string_view key);
  bool too_many(const ListCap& cap, std::size_t most, std::size_t offset);
  std::string description();

  AnswerBody body_;
  std::size_t items_asked_ = SIZE_MAX;
  std::size_t json_values_ = 0;  // held by the any-JSON members read so far
  od::parser parser_;
  od::document document_;
  od::object root_;
  std::optional<syntax::Fault> fault_;
  // Strings unescaped in place, with their bytes as they came: put back on any
  // fault, so the description and the caller's preview see the body unchanged.
  struct Modified {
    std::size_t offset = 0;
    std::string original;
  };
  std::vector<Modified> modified_;
};

// The readers a table row binds to one member `M` of a record.
template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Record = C;
};
template <auto M>
using RecordOf = typename MemberPointer<decltype(M)>::Record;
template <auto& Members>
using TableRecord = typename std::remove_cvref_t<decltype(Members[0])>::Record;

// A record read by its table of members.
template <auto& Members>
bool record(Reader& r, od::object& object, TableRecord<Members>& out) {
  return r.fields(object, Members, out);
}

template <auto M>
bool read_value(Reader& r, od::value value, RecordOf<M>& out) {
  return r.read(value, out.*M);
}

template <auto M>
bool read_payload(Reader& r, od::value value, RecordOf<M>& out) {
  return r.payload(value, out.*M);
}

template <auto M>
bool read_nullable(Reader& r, od::value value, RecordOf<M>& out) {
  return r.nullable(value, out.*M);
}

template <auto M, auto& Members, auto& Cap>
bool read_records(Reader& r, od::value value, RecordOf<M>& out) {
  return r.records(value, out.*M, record<Members>, Cap);
}

template <auto M, auto& Members, auto& Cap>
bool read_records_or_null(Reader& r, od::value value, RecordOf<M>& out) {
  return r.null_as_default(value, out.*M, record<Members>, Cap);
}

template <auto M, auto& Members>
bool read_nullable_record(Reader& r, od::value value, RecordOf<M>& out) {
  return r.nullable_record(value, out.*M, record<Members>);
}

template <auto M>
void write_member(json::ObjectWriter& object, std::string_view key, const RecordOf<M>& in) {
  object.put(key, in.*M);
}

template <auto M>
inline constexpr Binding<RecordOf<M>> as_value{read_value<M>, write_member<M>};

// A string left where it lies in the body.
template <auto M>
inline constexpr Binding<RecordOf<M>> as_payload{read_payload<M>, write_member<M>};

// null reads as absent; an absent member is not written.
template <auto M>
inline constexpr Binding<RecordOf<M>> as_nullable{read_nullable<M>, write_member<M>};

// A list of records that must be a list (null fails), capped by `Cap`.
template <auto M, auto& Members, auto& Cap>
inline constexpr Binding<RecordOf<M>> as_records{read_records<M, Members, Cap>};

// A list of records where null reads as the empty list, capped by `Cap`.
template <auto M, auto& Members, auto& Cap>
inline constexpr Binding<RecordOf<M>> as_records_or_null{read_records_or_null<M, Members, Cap>};

template <auto M, auto& Members>
inline constexpr Binding<RecordOf<M>> as_nullable_record{read_nullable_record<M, Members>};

// Writes a record by the same table it is read by: every member in table
// order, absent optionals left out.
template <auto& Members>
void encode_record(std::string& out, const TableRecord<Members>& in) {
  json::ObjectWriter object(out);
  for (const auto& member : Members) {
    // Checked as it runs: under -fsanitize=undefined g++ 12 does not take a
    // function's address compared with null as a constant expression.
    assert(member.bind.write != nullptr && "a member of this table cannot be written");
    member.bind.write(object, member.name, in);
  }
  object.close();
}

// Decodes a whole body as T; each payload keeps the body alive.
template <class T, auto& Members>
tl::expected<T, std::string> decode(const AnswerBody& body, std::size_t items_asked = SIZE_MAX) {
  return Reader::decode<T>(body, record<Members>, items_asked);
}

}  // namespace keltram_sdk::decoding
