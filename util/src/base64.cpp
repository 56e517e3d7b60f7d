/*
 * Turns bytes into padded Base64 and back, accepting only the one canonical spelling of each
 * input. Decoder sets the trailing '=' aside at construction; each call of next then decodes whole
 * groups of four from where the last call ended, and a last call settles the incomplete group and
 * its padding. Whole groups go through a kernel picked by CPU support, and each vector kernel
 * passes what it leaves to a narrower one, ending in the scalar loop. decode_into repeats next
 * until it yields 0 or an error.
 */
#include <zelto_util/base64.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#define ORU_BASE64_X86 1
#include <immintrin.h>
#endif

namespace zelto_util::base64 {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// A symbol's six bits already shifted to their place in a group of four; a
// byte outside the alphabet sets bit 24, which no valid group reaches.
constexpr std::uint32_t BAD = 1u << 24;

struct DecodeTables {
  // Indexed by place in the group, then by byte, so OR-ing four lookups gives the 24-bit group:
  // "TWFu" has values 19, 22, 5 and 46, which make 0x4D616E, "Man".
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr DecodeTables make_decode_tables() {
  DecodeTables t;
  for (auto& table : t.shifted) {
    // Whatever the loop below does not overwrite stays BAD, '=' included.
    table.fill(BAD);
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(ALPHABET[v]);
    t.shifted[0][c] = v << 18;
    t.shifted[1][c] = v << 12;
    t.shifted[2][c] = v << 6;
    t.shifted[3][c] = v;
  }
  return t;
}

constexpr DecodeTables TABLES = make_decode_tables();

// Two symbols for each 12-bit value, in memory order, so encoding writes pairs.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs{};
};

constexpr PairTable make_pair_table() {
  PairTable t;
  for (std::size_t v = 0; v < 4096; ++v) {
    // The upper six bits come first in the text: 1238 is 19 * 64 + 22, so its pair is "TW".
    t.pairs[v] = {ALPHABET[v >> 6], ALPHABET[v & 63]};
  }
  return t;
}

constexpr PairTable PAIRS = make_pair_table();

// Decodes `n` symbols (a multiple of 4) to 3n/4 bytes at `out`, which may
// alias `in` as long as out <= in. Returns the offset of the first byte
// outside the alphabet, or NONE.
std::size_t decode_groups_scalar(const unsigned char* in, std::size_t n, unsigned char* out) {
  const auto& d = TABLES.shifted;
  for (std::size_t i = 0; i < n; i += 4, out += 3) {
    const std::uint32_t x = d[0][in[i]] | d[1][in[i + 1]] | d[2][in[i + 2]] | d[3][in[i + 3]];
    // BAD survives the OR from whichever lookup set it, so one test covers the group. The group is
    // rejected before its output is written, so the faulty byte can still be read when decoding in
    // place.
    if (x & BAD) {
      for (std::size_t k = 0; k < 4; ++k) {
        // Table 0 serves all four places here, as the same bytes are BAD in each table.
        if (d[0][in[i + k]] & BAD) {
          return i + k;
        }
      }
    }
    // All four symbols are already in x, so these stores may overwrite them when out equals in.
    out[0] = static_cast<unsigned char>(x >> 16);
    out[1] = static_cast<unsigned char>(x >> 8);
    out[2] = static_cast<unsigned char>(x);
  }
  return NONE;
}

#ifdef ORU_BASE64_X86

// The vector kernels classify each byte by its two nibbles with two table
// lookups, turn symbols into six-bit values with a third, and pack four values
// into three bytes with two multiply-adds. A block holding any byte outside
// the alphabet is left to the scalar loop, which finds and reports it; so the
// faults are the scalar loop's by construction.
//
// Each store writes a whole register of which only 3/4 is output. The loops
// keep enough input in reserve that the extra bytes stay inside the output
// room (3n/4) and, when decoding in place, land only on input already read.

__attribute__((target("ssse3"))) std::size_t decode_groups_ssse3(const unsigned char* in, std::size_t n,
                                                                 unsigned char* out) {
  const __m128i lut_lo =
      _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi =
      _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask_2f = _mm_set1_epi8(0x2F);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  // Taking 16 of at least 24 symbols leaves 8, worth 6 more output bytes, which covers the 4
  // surplus bytes of the 16-byte store.
  while (n - i >= 24) {
    __m128i str = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // The 32-bit shift drags in bits of the neighbouring byte. The mask clears bit 7, which would
    // make the shuffle return zero; bit 5 may stay, as the shuffle ignores it.
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(str, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(str, mask_2f);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    // A byte is in the alphabet when its two entries share no bit: 'A' (0x41) gives 0x11 & 0x04 =
    // 0, while '=' (0x3D) gives 0x1B & 0x02, which is not 0.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)) != 0xFFFF) {
      break;
    }
    // '/' and '+' share the high nibble 2 but need different offsets. The comparison yields -1 for
    // '/', moving it to entry 1: 47 + 16 = 63, while '+' keeps entry 2: 43 + 19 = 62.
    const __m128i eq_2f = _mm_cmpeq_epi8(str, mask_2f);
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
    str = _mm_add_epi8(str, roll);
    // Joins neighbours as first * 64 + second, then pairs as first * 4096 + second: 19, 22, 5, 46
    // become 1238 and 366, then 0x4D616E.
    const __m128i pairs = _mm_maddubs_epi16(str, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    // Each 32-bit value lies in memory with its lowest byte first, so the shuffle reverses its
    // three bytes and closes the gaps.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, pack));
    i += 16;
    out += 12;
  }
  // Takes over at the tail or at the block that stopped the loop. Its offset counts from in + i,
  // hence the addition below.
  const std::size_t bad = decode_groups_scalar(in + i, n - i, out);
  return bad == NONE ? NONE : i + bad;
}

__attribute__((target("avx2"))) std::size_t decode_groups_avx2(const unsigned char* in, std::size_t n,
                                                               unsigned char* out) {
  // The byte shuffle looks up within each 128-bit half separately, so each table is held twice.
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                        8, 14, 13, 12, -1, -1, -1, -1);
  // After packing, each half holds 12 bytes and 4 zeros; this order moves words 4 to 6 up against
  // words 0 to 2, making 24 bytes in a row.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  // 16 symbols or more remain after a block, worth 12 output bytes, enough for the 8 surplus bytes
  // of the 32-byte store.
  while (n - i >= 48) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) {
      break;
    }
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    str = _mm256_add_epi8(str, roll);
    const __m256i pairs = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    i += 32;
    out += 24;
  }
  const std::size_t bad = decode_groups_ssse3(in + i, n - i, out);
  return bad == NONE ? NONE : i + bad;
}

#endif  // ORU_BASE64_X86

// The kernel must be one this CPU supports, which Decoder's constructor ensures; a build without
// the vector kernels takes the default for any value.
std::size_t decode_groups(Kernel kernel, const unsigned char* in, std::size_t n, unsigned char* out) {
  switch (kernel) {
#ifdef ORU_BASE64_X86
    case Kernel::Avx2:
      return decode_groups_avx2(in, n, out);
    case Kernel::Ssse3:
      return decode_groups_ssse3(in, n, out);
#endif
    default:
      return decode_groups_scalar(in, n, out);
  }
}

// The table for the last place is unshifted, so this is 0 to 63, or BAD.
std::uint32_t symbol_value(unsigned char c) { return TABLES.shifted[3][c]; }

}  // namespace

std::string to_string(const DecodeError& error) {
  struct Render {
    std::string operator()(const DecodeError::InvalidSymbol& e) const {
      return fmt::format("Invalid symbol {}, offset {}.", e.symbol, e.offset);
    }
    std::string operator()(const DecodeError::InvalidLength& e) const {
      return fmt::format("Invalid input length: {}", e.length);
    }
    std::string operator()(const DecodeError::InvalidLastSymbol& e) const {
      return fmt::format("Invalid last symbol {}, offset {}.", e.symbol, e.offset);
    }
    std::string operator()(const DecodeError::InvalidPadding&) const { return "Invalid padding"; }
  };
  // std::visit needs a Render overload for each alternative, so a new kind of error does not
  // compile until it has its text here.
  return std::visit(Render{}, error.value);
}

bool supported(Kernel kernel) {
#ifdef ORU_BASE64_X86
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  // AVX2 counts only together with SSSE3, because decode_groups_avx2 hands its remainder to the
  // SSSE3 kernel.
  static const bool avx2 = __builtin_cpu_supports("avx2") && ssse3;
  switch (kernel) {
    case Kernel::Scalar:
      return true;
    case Kernel::Ssse3:
      return ssse3;
    case Kernel::Avx2:
      return avx2;
  }
  return false;
#else
  return kernel == Kernel::Scalar;
#endif
}

Kernel best_kernel() {
  static const Kernel best = supported(Kernel::Avx2)    ? Kernel::Avx2
                             : supported(Kernel::Ssse3) ? Kernel::Ssse3
                                                        : Kernel::Scalar;
  return best;
}

// Each started group of three bytes takes four characters: 0 gives 0, 1 to 3 give 4, and 4 gives
// 8.
std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes exactly encoded_size(bytes.size()) characters and no terminator; `out` must have that
// room.
void encode_into(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t x = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, PAIRS.pairs[x >> 12].data(), 2);
    std::memcpy(out + 2, PAIRS.pairs[x & 4095].data(), 2);
  }
  if (n - i == 1) {
    // The missing bits count as zero: "M" (0x4D) gives 19 and 16, so "TQ==".
    const std::uint32_t x = std::uint32_t{in[i]} << 16;
    out[0] = ALPHABET[x >> 18];
    out[1] = ALPHABET[(x >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t x = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out[0] = ALPHABET[x >> 18];
    out[1] = ALPHABET[(x >> 12) & 63];
    out[2] = ALPHABET[(x >> 6) & 63];
    out[3] = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_into(bytes, out.data());
  return out;
}

// An upper bound that counts padding and a partial group as full: "TQ==" gives 3 though it decodes
// to one byte.
std::size_t max_decoded_size(std::size_t text_size) { return (text_size / 4 + (text_size % 4 != 0)) * 3; }

// Strips any number of '='; next judges later whether that number is right. An unsupported kernel
// falls back to the scalar one.
Decoder::Decoder(std::string_view text, Kernel kernel)
    : text_(text), kernel_(supported(kernel) ? kernel : Kernel::Scalar) {
  symbols_ = text.size();
  while (symbols_ > 0 && text[symbols_ - 1] == '=') {
    --symbols_;
  }
  groups_end_ = symbols_ - symbols_ % 4;
}

// Returns the bytes written, 0 at the end. `capacity` must be at least 3 while whole groups
// remain, or the 0 returned would look like the end. After an error further calls also return 0,
// so a caller must stop at the first error.
tl::expected<std::size_t, DecodeError> Decoder::next(char* out, std::size_t capacity) {
  using Err = DecodeError;
  auto fail = [](auto fault) { return tl::make_unexpected(DecodeError{fault}); };
  if (done_) {
    return 0;
  }
  if (pos_ < groups_end_) {
    // Only whole groups are taken: a capacity of 10 admits 3 groups, 12 symbols in and 9 bytes
    // out.
    const std::size_t groups = std::min(capacity / 3, (groups_end_ - pos_) / 4);
    const auto* in = reinterpret_cast<const unsigned char*>(text_.data()) + pos_;
    const std::size_t bad = decode_groups(kernel_, in, groups * 4, reinterpret_cast<unsigned char*>(out));
    if (bad != NONE) {
      done_ = true;
      return fail(Err::InvalidSymbol{in[bad], pos_ + bad});
    }
    pos_ += groups * 4;
    return groups * 3;
  }
  done_ = true;
  // The last, incomplete group and the padding after it.
  std::uint32_t bits = 0;
  // A '=' with symbols after it was not stripped, so it fails as an invalid symbol.
  for (std::size_t k = groups_end_; k < symbols_; ++k) {
    const auto c = static_cast<unsigned char>(text_[k]);
    const std::uint32_t v = symbol_value(c);
    if (v & BAD) {
      return fail(Err::InvalidSymbol{c, k});
    }
    bits = (bits << 6) | v;
  }
  const std::size_t left = symbols_ - groups_end_;
  const std::size_t padding = text_.size() - symbols_;
  // Padding cannot follow a full group or a lone symbol: "TWFu=" fails at offset 4.
  if (left <= 1 && padding > 0) {
    return fail(Err::InvalidSymbol{'=', symbols_});
  }
  if (left == 0) {
    return 0;
  }
  // One symbol carries six bits, too few for a byte.
  if (left == 1) {
    return fail(Err::InvalidLength{text_.size()});
  }
  // Padding must complete the group, so "TQ" and "TQ=" both fail.
  if (padding != 4 - left) {
    return fail(Err::InvalidPadding{});
  }
  // Two symbols carry 12 bits for one byte, three carry 18 for two. The spare bits must be zero,
  // or "TR==" would decode to the same byte as "TQ==".
  const unsigned spare_bits = left == 2 ? 4 : 2;
  if (bits & ((1u << spare_bits) - 1)) {
    return fail(Err::InvalidLastSymbol{static_cast<unsigned char>(text_[symbols_ - 1]), symbols_ - 1});
  }
  bits >>= spare_bits;
  if (left == 2) {
    out[0] = static_cast<char>(bits);
    return 1;
  }
  out[0] = static_cast<char>(bits >> 8);
  out[1] = static_cast<char>(bits);
  return 2;
}

// `out` needs max_decoded_size(text.size()) bytes, and may hold part of the result when an error
// is returned.
tl::expected<std::size_t, DecodeError> decode_into(std::string_view text, char* out, Kernel kernel) {
  Decoder decoder(text, kernel);
  const std::size_t capacity = max_decoded_size(text.size());
  std::size_t written = 0;
  for (;;) {
    auto piece = decoder.next(out + written, capacity - written);
    if (!piece) {
      return tl::make_unexpected(piece.error());
    }
    if (*piece == 0) {
      return written;
    }
    written += *piece;
  }
}

tl::expected<std::string, DecodeError> decode(std::string_view text, Kernel kernel) {
  std::string out(max_decoded_size(text.size()), '\0');
  auto size = decode_into(text, out.data(), kernel);
  if (!size) {
    return tl::make_unexpected(size.error());
  }
  // The buffer was sized by the upper bound, so the surplus is cut off.
  out.resize(*size);
  return out;
}

}  // namespace zelto_util::base64
