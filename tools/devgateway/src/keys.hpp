#pragma once
// What the demo gateway remembers of Idempotency-Keys, as a real one does: a
// key met again with the same body gets the first answer again, unpaid; with
// another body, or while its first request is still being answered, a 409.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace devgateway {

// An answer as it went out, to be sent again for a repeated key.
struct KeptAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class KeyLedger {
 public:
  // How many keys are remembered; the oldest are forgotten first.
  static constexpr std::size_t CAPACITY = 1024;

  // A key first met: answer it, then settle() it.
  struct Fresh {};
  // A key met before with the same body: send this again.
  struct Repeat {
    KeptAnswer answer;
  };
  // A key met before with another body, or whose first request is still being answered.
  struct Conflict {
    std::string message;
  };
  using Verdict = std::variant<Fresh, Repeat, Conflict>;

  // What to do with a request carrying `key` (empty: none, always Fresh) and `body`.
  Verdict begin(std::string_view key, std::string_view body);
  // The answer to the Fresh request of `key`: a 2xx one is kept for its
  // repeats; any other is forgotten, so that the call's retry is answered anew.
  void settle(std::string_view key, std::optional<KeptAnswer> answer);

 private:
  struct Entry {
    std::size_t body_hash = 0;
    std::size_t body_size = 0;
    std::optional<KeptAnswer> answer;  // none while the first request is being answered
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // keys, oldest first
};

}  // namespace devgateway
