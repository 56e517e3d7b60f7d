#pragma once
// The bookkeeping a gateway answer carries in its headers, and how it
// completes a decoded media answer: the body wins wherever it carries a value,
// the headers only fill gaps.
#include <cstdint>
#include <string>
#include <utility>

#include <keltram_sdk/client.hpp>

namespace keltram_sdk {

struct ResponseMeta {
  std::string request_id;
  std::string model;
  std::int64_t cost_ticks = 0;
  std::int64_t balance_after = 0;
};

// Reads X-ORU-Request-Id, X-ORU-Model, X-ORU-Cost-Ticks and X-ORU-Balance-After
// (names case-insensitive, first occurrence wins); unusable values read as empty or 0.
ResponseMeta parse_response_meta(const Headers& headers);

enum class Balance { FromHeaders, FromBodyOnly };

template <class Response>
void fill_from_meta(Response& response, ResponseMeta& meta, Balance balance) {
  if (response.cost_ticks == 0) {
    response.cost_ticks = meta.cost_ticks;
  }
  if (balance == Balance::FromHeaders && response.balance_after == 0) {
    response.balance_after = meta.balance_after;
  }
  if (response.request_id.empty()) {
    response.request_id = std::move(meta.request_id);
  }
  // The model is never taken from the headers.
}

}  // namespace keltram_sdk
