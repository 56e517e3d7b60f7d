#pragma once
// One table runner for the decoding tests: each body decodes, or fails with
// exactly its text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records.hpp"

namespace keltram_sdk::test {

struct Outcome {
  std::string body;
  std::string want;  // "" when the body decodes
};

// Decodes each body as T; `check` is given every record that decodes.
template <class T, class Check>
void expect_outcomes(const std::vector<Outcome>& cases, Check check) {
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_json<T>(c.body);
    if (c.want.empty()) {
      if (!decoded) {
        ADD_FAILURE() << decoded.error();
        continue;
      }
      check(*decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.want);
    }
  }
}

template <class T>
void expect_outcomes(const std::vector<Outcome>& cases) {
  expect_outcomes<T>(cases, [](const T&) {});
}

}  // namespace keltram_sdk::test
