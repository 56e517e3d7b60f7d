#pragma once
// The JSON values a record may hold where the gateway accepts any JSON.
#include <keltram_sdk/config.hpp>

#include <cstddef>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace keltram_sdk {

// Any JSON value; objects keep the order in which their keys were built or read.
using Json = nlohmann::ordered_json;
// A string-to-value map, written in its own (sorted) order. Not Json::object_t:
// that one cannot be copy-assigned, and records holding it could not be either.
using JsonObject = std::map<std::string, Json>;

// The most JSON values an answer's members that hold any JSON (a tool call's
// input) hold together; a value costs some ten times its bytes once built.
// More fails the call with a `Json` error that names the cap.
inline constexpr std::size_t MAX_JSON_VALUES = 65536;

// The most tokens (each string, number or literal, bracket, colon and comma)
// an answer may hold: the reader indexes every one, at 4 bytes each, before it
// reads any, so an answer of tiny tokens would cost several times its size.
// A well-formed answer within the other caps holds far fewer. More fails the
// call with a `Json` error that names the cap, before anything is read.
inline constexpr std::size_t MAX_JSON_TOKENS = std::size_t{1} << 22;

}  // namespace keltram_sdk
