// Decoding a 128 MiB image answer: the Base64 payload must stay where it lies
// in the body, so the decode adds next to nothing to the body's own memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <keltram_sdk/image.hpp>

#include "records.hpp"

namespace {

constexpr std::size_t BODY_BYTES = std::size_t{128} << 20;
constexpr double MIB = 1024.0 * 1024.0;

// {"images":[{"base64":"AAAA…","format":"png","index":0}],"model":"m"}, BODY_BYTES long in all.
std::shared_ptr<std::string> image_answer() {
  const std::string head = R"({"images":[{"base64":")";
  const std::string tail = R"(","format":"png","index":0}],"model":"grok-imagine-image","cost_ticks":12})";
  auto body = std::make_shared<std::string>();
  // Room for the whole text plus JSON_PADDING is taken up front, so the appends below never move
  // the buffer.
  body->reserve(BODY_BYTES + keltram_sdk::JSON_PADDING);
  body->append(head);
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t payload = BODY_BYTES - head.size() - tail.size();
  // Base64 text comes in groups of four letters, so the payload is rounded down to whole groups;
  // the body can then fall up to three bytes short of BODY_BYTES.
  payload -= payload % 4;
  for (std::size_t i = 0; i < payload; ++i) {
    // Since 7 is odd, each run of 64 letters uses the whole alphabet once, and i / 64 shifts the
    // next run by one: i = 0 gives A, i = 1 gives H, i = 64 gives B.
    body->push_back(ALPHABET[(i * 7 + i / 64) % 64]);
  }
  body->append(tail);
  return body;
}

double resident_mib() {
  long pages_total = 0;
  long pages_resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The second field counts resident pages; the total is read only to get past it. On failure
    // the result is 0 MiB.
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) {
      pages_resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / MIB;
}

// The peak covers the whole life of the process, so building the body counts too, unlike the
// growth measured from `before`.
double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / MIB;  // ru_maxrss is in KiB
}

void DecodeImageResponse128MiB(benchmark::State& state) {
  const auto body = image_answer();
  // Taken once the body is resident, so that its own memory is not counted as growth.
  const double before = resident_mib();
  double grown = 0;
  for (auto _ : state) {
    auto response = decode(std::type_identity<keltram_sdk::ImageResponse>{}, body);
    if (!response || response->images.size() != 1) {
      state.SkipWithError(response ? "wrong image count" : response.error().c_str());
      return;
    }
    const std::string_view payload = response->images[0].base64.text();
    // A payload held in a buffer of its own would have an address outside the body's range.
    if (payload.data() < body->data() || payload.data() + payload.size() > body->data() + body->size()) {
      state.SkipWithError("the payload was copied out of the body");
      return;
    }
    benchmark::DoNotOptimize(payload.data());
    // Sampled while `response` is still alive, so what it holds is counted; memory given back
    // before decode returned is not.
    grown = std::max(grown, resident_mib() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  state.counters["body_MiB"] = static_cast<double>(body->size()) / MIB;
  state.counters["decode_rss_growth_MiB"] = grown;
  state.counters["peak_rss_MiB"] = peak_resident_mib();
}

// The floor: copying the same body into a warm buffer.
void MemcpyBody128MiB(benchmark::State& state) {
  const auto body = image_answer();
  // Filling the string touches its pages before timing starts.
  std::string copy(body->size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), body->data(), body->size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
}

BENCHMARK(DecodeImageResponse128MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyBody128MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
