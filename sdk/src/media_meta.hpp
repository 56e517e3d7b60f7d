#pragma once
// How the media operations merge the response headers into a decoded answer:
// the body wins wherever it carries a value, the headers only fill gaps.
#include <keltram_sdk/client.hpp>

namespace keltram_sdk {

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
