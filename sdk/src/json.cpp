/*
 * Appends JSON text to the caller's string without clearing what it already holds. write_object
 * hands each member to write_value, which walks nested containers with its own stack and passes
 * scalars to the small writers.
 */
#include "json_writer.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <zelto_util/json_string.hpp>

namespace keltram_sdk::json {
namespace {

void write_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and `ec` needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void write_binary(std::string& out, const Json::binary_t& binary) {
  // The shape nlohmann itself dumps binary values in.
  out.append("{\"bytes\":[");
  // Bytes 1 and 2 without a subtype come out as {"bytes":[1,2],"subtype":null}.
  for (std::size_t i = 0; i < binary.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    write_unsigned(out, binary[i]);
  }
  out.append("],\"subtype\":");
  if (binary.has_subtype()) {
    write_unsigned(out, binary.subtype());
  } else {
    out.append("null");
  }
  out.push_back('}');
}

}  // namespace

void write_string(std::string& out, std::string_view text) { zelto_util::append_json_string(out, text); }

void write_number(std::string& out, double value) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[32];
  // Gives the shortest text that reads back as the same double; 1.0 becomes "1", without a decimal
  // point.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void write_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void write_value(std::string& out, const Json& root) {
  // An explicit stack instead of recursion: a value built from deep input must
  // not exhaust the thread's stack.
  struct Frame {
    // Borrowed from the tree under `root`, which must not change during the walk; `next` is the
    // index of the child to write next.
    const Json* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Json* current = &root;
  for (;;) {
    if (current != nullptr) {
      switch (current->type()) {
        case Json::value_t::object:
          out.push_back('{');
          stack.push_back({current, 0});
          break;
        case Json::value_t::array:
          out.push_back('[');
          stack.push_back({current, 0});
          break;
        case Json::value_t::string:
          write_string(out, current->get_ref<const Json::string_t&>());
          break;
        case Json::value_t::boolean:
          out.append(current->get<bool>() ? "true" : "false");
          break;
        case Json::value_t::number_integer:
          write_integer(out, current->get<std::int64_t>());
          break;
        case Json::value_t::number_unsigned:
          write_unsigned(out, current->get<std::uint64_t>());
          break;
        case Json::value_t::number_float:
          write_number(out, current->get<double>());
          break;
        case Json::value_t::binary:
          write_binary(out, current->get_binary());
          break;
        case Json::value_t::null:
        case Json::value_t::discarded:
          out.append("null");
          break;
      }
      // Null means no value is waiting, so the step below goes on with the innermost open
      // container. For [1,[2]], the inner array closes first, then its popped frame uncovers the
      // outer one, whose `next` is already 2, and that closes too.
      current = nullptr;
    }
    if (stack.empty()) {
      return;
    }
    Frame& top = stack.back();
    const bool is_object = top.container->is_object();
    if (top.next == top.container->size()) {
      out.push_back(is_object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) {
      out.push_back(',');
    }
    if (is_object) {
      // Indexing from begin() needs random-access iterators, so the object type must keep its
      // members in a sequence.
      const auto& member = *(top.container->get_ref<const Json::object_t&>().begin() + top.next);
      write_string(out, member.first);
      out.push_back(':');
      current = &member.second;
    } else {
      current = &top.container->get_ref<const Json::array_t&>()[top.next];
    }
    // Advanced before the next turn, whose push_back may reallocate the stack and leave `top`
    // dangling.
    ++top.next;
  }
}

void write_object(std::string& out, const JsonObject& object) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, member] : object) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    write_string(out, name);
    out.push_back(':');
    write_value(out, member);
  }
  out.push_back('}');
}

}  // namespace keltram_sdk::json
