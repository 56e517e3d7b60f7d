/*
 * Decides under one mutex whether a keyed request is new, a repeat or a conflict. begin() records
 * a new key without an answer, and settle() must follow to store the answer or drop the key; until
 * then, further requests with that key conflict. entries_ and order_ hold the same keys and must
 * change together.
 */
#include "keys.hpp"

#include <functional>

namespace devgateway {

KeyLedger::Verdict KeyLedger::begin(std::string_view key, std::string_view body) {
  if (key.empty()) {
    return Fresh{};
  }
  const std::size_t hash = std::hash<std::string_view>{}(body);
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(std::string(key)); found != entries_.end()) {
    const Entry& entry = found->second;
    if (entry.body_hash != hash || entry.body_size != body.size()) {
      return Conflict{"this Idempotency-Key was used with another request body"};
    }
    if (!entry.answer) {
      return Conflict{"a request with this Idempotency-Key is still being answered"};
    }
    return Repeat{*entry.answer};
  }
  // The oldest key goes even if it is still being answered; settle() then finds no entry and does
  // nothing.
  if (order_.size() >= CAPACITY) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(key, Entry{hash, body.size(), std::nullopt});
  order_.emplace_back(key);
  return Fresh{};
}

void KeyLedger::settle(std::string_view key, std::optional<KeptAnswer> answer) {
  if (key.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(key));
  if (found == entries_.end()) {
    return;
  }
  if (answer && answer->status >= 200 && answer->status < 300) {
    found->second.answer = std::move(answer);
    return;
  }
  entries_.erase(found);
  std::erase(order_, std::string(key));
}

}  // namespace devgateway
