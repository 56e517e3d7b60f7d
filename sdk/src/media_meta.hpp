#pragma once
// How the media operations call the gateway and merge the response headers
// into a decoded answer: the body wins wherever it carries a value, the headers
// only fill gaps.
#include <keltram_sdk/client.hpp>

#include "post.hpp"
#include "records.hpp"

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

template <class Response>
asio::awaitable<Result<Response>> merged(asio::awaitable<Result<std::pair<Response, ResponseMeta>>> call,
                                         Balance balance) {
  auto answer = co_await std::move(call);
  if (!answer) {
    co_return tl::make_unexpected(std::move(answer.error()));
  }
  fill_from_meta(answer->first, answer->second, balance);
  co_return std::move(answer->first);
}

// Posts `request` under the retry rules and merges the response headers into
// the decoded answer as `balance` says. The request is written out at once
// and the call holds the client: neither need outlive it.
template <class Response, class Request>
asio::awaitable<Result<Response>> post_media(const Client& client, std::string_view path, const Request& request,
                                             Balance balance) {
  return merged<Response>(post_json_with_idempotency<Response>(client, path, request), balance);
}

}  // namespace keltram_sdk
