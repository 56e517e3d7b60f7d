#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <zelto_util/base64.hpp>

namespace base64 = zelto_util::base64;
using base64::DecodeError;
using base64::Kernel;

namespace {

std::vector<Kernel> kernels() {
  std::vector<Kernel> all;
  for (Kernel k : {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2}) {
    if (base64::supported(k)) {
      all.push_back(k);
    }
  }
  return all;
}

const char* name(Kernel k) {
  switch (k) {
    case Kernel::Scalar:
      return "scalar";
    case Kernel::Ssse3:
      return "ssse3";
    case Kernel::Avx2:
      return "avx2";
  }
  return "?";
}

// The outcome as one comparable text: the bytes in hex, or the fault's message.
std::string outcome(const tl::expected<std::string, DecodeError>& got) {
  if (!got) {
    return "error: " + base64::to_string(got.error());
  }
  // By hand: this runs for millions of bytes, and one format call a byte
  // made the test take half a minute in the sanitizer build.
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex = "ok:";
  hex.reserve(hex.size() + 3 * got->size());
  for (unsigned char c : *got) {
    hex += ' ';
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Decodes `text` every way the codec offers (whole, in place, in tiny pieces)
// with `kernel`; all of them must agree, and the common outcome is returned.
std::string decode_every_way(const std::string& text, Kernel kernel) {
  const std::string whole = outcome(base64::decode(text, kernel));

  std::string buffer = text + std::string(3, '\0');  // the text, then room for max_decoded_size
  auto in_place = base64::decode_into(std::string_view(buffer.data(), text.size()), buffer.data(), kernel);
  const std::string in_place_outcome =
      outcome(in_place ? tl::expected<std::string, DecodeError>(buffer.substr(0, *in_place))
                       : tl::make_unexpected(in_place.error()));
  EXPECT_EQ(in_place_outcome, whole) << "in place";

  for (std::size_t capacity : {3, 4, 5, 7, 48}) {
    base64::Decoder decoder(text, kernel);
    std::string joined;
    std::vector<char> piece(capacity);
    tl::expected<std::string, DecodeError> result = std::string();
    for (;;) {
      auto got = decoder.next(piece.data(), piece.size());
      if (!got) {
        result = tl::make_unexpected(got.error());
        break;
      }
      if (*got == 0) {
        result = joined;
        break;
      }
      joined.append(piece.data(), *got);
    }
    EXPECT_EQ(outcome(result), whole) << "pieces of " << capacity;
  }
  return whole;
}

}  // namespace

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::encoded_size(bytes.size()), text.size());
  }
}

TEST(Base64, RoundTripsEveryLengthUpTo64) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length <= 64; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) {
      c = static_cast<char>(random());
    }
    const std::string text = base64::encode(bytes);
    for (Kernel k : kernels()) {
      SCOPED_TRACE(fmt::format("length {} {}", length, name(k)));
      EXPECT_EQ(decode_every_way(text, k), outcome(bytes));
    }
  }
  // Every byte value, so every symbol appears in every position of a group.
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) {
      all += static_cast<char>(b + round);
    }
  }
  for (Kernel k : kernels()) {
    EXPECT_EQ(base64::decode(base64::encode(all), k), all) << name(k);
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  using E = DecodeError;
  struct Case {
    std::string text;
    DecodeError want;
  };
  // Each fault alone, and after a long valid run so that the vector loops meet it too.
  const Case cases[] = {
      {"A", {E::InvalidLength{1}}},
      {"QUJDR", {E::InvalidLength{5}}},
      {"QUJD\nRA==", {E::InvalidSymbol{10, 4}}},
      {"QUJDRA==\n", {E::InvalidSymbol{61, 6}}},  // "=" is padding only at the very end
      {" QUJD", {E::InvalidSymbol{32, 0}}},
      {"QU-D", {E::InvalidSymbol{45, 2}}},  // the URL alphabet is not ours
      {"QUJ_", {E::InvalidSymbol{95, 3}}},
      {"QUJD\xff", {E::InvalidSymbol{255, 4}}},
      {"QU\x80=", {E::InvalidSymbol{128, 2}}},
      {"Q\nQ", {E::InvalidSymbol{10, 1}}},  // a bad symbol comes before a bad length
      {"QQ==QUJD", {E::InvalidSymbol{61, 2}}},
      {"QQ==QQ==", {E::InvalidSymbol{61, 2}}},
      {"=", {E::InvalidSymbol{61, 0}}},
      {"====", {E::InvalidSymbol{61, 0}}},
      {"QUJD=", {E::InvalidSymbol{61, 4}}},
      {"QUJDR===", {E::InvalidSymbol{61, 5}}},
      {"QQ", {E::InvalidPadding{}}},
      {"QUI", {E::InvalidPadding{}}},
      {"QQ=", {E::InvalidPadding{}}},
      {"QQ===", {E::InvalidPadding{}}},
      {"QUI==", {E::InvalidPadding{}}},
      {"QR==", {E::InvalidLastSymbol{82, 1}}},
      {"QUJ=", {E::InvalidLastSymbol{74, 2}}},
      {"QUJD/x==", {E::InvalidLastSymbol{120, 5}}},  // "/w==" is the one form of 0xff
  };
  const std::string prefix(96, 'A');
  for (const Case& c : cases) {
    for (bool long_run : {false, true}) {
      const std::string text = long_run ? prefix + c.text : c.text;
      DecodeError want = c.want;
      if (long_run) {
        std::visit(
            [&](auto& e) {
              if constexpr (requires { e.offset; }) {
                e.offset += prefix.size();
              }
              if constexpr (requires { e.length; }) {
                e.length += prefix.size();
              }
            },
            want.value);
      }
      for (Kernel k : kernels()) {
        SCOPED_TRACE(fmt::format("{:?} {} {}", c.text, long_run ? "after a long run" : "alone", name(k)));
        EXPECT_EQ(decode_every_way(text, k), "error: " + base64::to_string(want));
      }
    }
  }
}

TEST(Base64, MessagesHaveTheirFixedShapes) {
  using E = DecodeError;
  EXPECT_EQ(base64::to_string({E::InvalidSymbol{10, 4}}), "Invalid symbol 10, offset 4.");
  EXPECT_EQ(base64::to_string({E::InvalidLength{5}}), "Invalid input length: 5");
  EXPECT_EQ(base64::to_string({E::InvalidLastSymbol{82, 1}}), "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(base64::to_string({E::InvalidPadding{}}), "Invalid padding");
}

// The vector loops must give the scalar loop's bytes and faults for any text:
// long valid texts, and the same with one byte replaced anywhere.
TEST(Base64, VectorKernelsAgreeWithScalar) {
  const std::vector<Kernel> all = kernels();
  if (all.size() < 2) {
    GTEST_SKIP() << "this CPU has no vector kernel";
  }
  std::mt19937 random(11);
  const std::string replacements = std::string("A/+9z=\n \x80\xff-_.@[`{:\0", 19);
  for (std::size_t length : {45, 48, 95, 96, 97, 200, 1000, 4099}) {
    std::string bytes(length, '\0');
    for (char& c : bytes) {
      c = static_cast<char>(random());
    }
    const std::string text = base64::encode(bytes);
    std::vector<std::string> texts{text};
    for (std::size_t i = 0; i < text.size(); i += 1 + random() % 7) {
      std::string broken = text;
      broken[i] = replacements[random() % replacements.size()];
      texts.push_back(std::move(broken));
    }
    for (const std::string& t : texts) {
      const std::string scalar = outcome(base64::decode(t, Kernel::Scalar));
      for (Kernel k : all) {
        ASSERT_EQ(outcome(base64::decode(t, k)), scalar) << name(k) << " on " << t;
      }
    }
    for (Kernel k : all) {
      EXPECT_EQ(decode_every_way(text, k), outcome(bytes)) << name(k);
    }
  }
}
