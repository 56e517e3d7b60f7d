#pragma once
// What the demo gateway answers on each endpoint, as plain functions from a
// parsed request body to a status and a JSON body; the HTTP side is server.cpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devgateway {

using Json = nlohmann::ordered_json;

// The most images one request may ask for: what the program takes when it
// asked for no count.
inline constexpr std::int64_t MAX_IMAGES = 10;

struct Answer {
  int status = 200;
  Json body;                    // the response record, or {"error":{...}}
  std::int64_t cost_ticks = 0;  // charged only for a 2xx answer
  bool bookkeeping = false;     // the record carries cost_ticks, balance_after and request_id itself
  std::string note;             // a line for the gateway's log, when the answer is not what was asked for
};

// The gateway's error object: {"error":{"message","code","type"}}.
Answer error_answer(int status, std::string message, std::string code, std::string type);

struct Call {
  const Json& body;   // a JSON object
  std::string model;  // the request's model, or the endpoint's default
  std::string request_id;
};

struct Endpoint {
  std::string_view path;
  std::string_view default_model;
  Answer (*answer)(const Call&);
};

// Every endpoint the gateway serves, in the order of the client's operations.
std::span<const Endpoint> endpoints();

// The reply text for a chat prompt: it quotes the prompt (shortened, on one
// line) and counts its words.
std::string chat_reply(std::string_view prompt);

}  // namespace devgateway
