#pragma once
// The JSON values a record may hold where the gateway accepts any JSON.
#include <keltram_sdk/config.hpp>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace keltram_sdk {

// Any JSON value; objects keep the order in which their keys were built or read.
using Json = nlohmann::ordered_json;
// A string-to-value map, written in its own (sorted) order. Not Json::object_t:
// that one cannot be copy-assigned, and records holding it could not be either.
using JsonObject = std::map<std::string, Json>;

}  // namespace keltram_sdk
