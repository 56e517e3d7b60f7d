// Base64 decode and encode against memcpy, all on the same warm buffers, so
// the ratio says how close the codec comes to moving the bytes at all.
// Every benchmark counts the Base64 text's bytes as the bytes processed.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <zelto_util/base64.hpp>

namespace {

namespace b64 = zelto_util::base64;

// Larger than any cache, so every row runs at memory speed.
constexpr std::size_t BYTES = std::size_t{48} << 20;

struct Buffers {
  std::string bytes;  // decoded
  std::string text;   // encoded
  std::string out;    // room for either, touched before timing

  Buffers() : bytes(BYTES, '\0') {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    text = b64::encode(bytes);
    out.assign(text.size(), '\1');
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void Memcpy(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    std::memcpy(b.out.data(), b.text.data(), b.text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.text.size()));
}

void Decode(benchmark::State& state) {
  Buffers& b = buffers();
  const auto kernel = static_cast<b64::Kernel>(state.range(0));
  if (!b64::supported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  for (auto _ : state) {
    auto n = b64::decode_into(b.text, b.out.data(), kernel);
    if (!n || *n != b.bytes.size()) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.text.size()));
}

void Encode(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    b64::encode_into(b.bytes, b.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.text.size()));
}

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Decode)
    ->ArgName("kernel")
    ->Arg(static_cast<int>(b64::Kernel::Scalar))
    ->Arg(static_cast<int>(b64::Kernel::Ssse3))
    ->Arg(static_cast<int>(b64::Kernel::Avx2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
