/*
 * Builds a mono 16-bit WAV file in memory by appending the header fields and then the samples,
 * least significant byte first.
 */
#include "wav.hpp"

namespace devgateway {
namespace {

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>(v >> (8 * i) & 0xff);
  }
}

}  // namespace

std::string encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so 5 samples give 46.
  put_le(out, 36 + data_size, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);  // fmt chunk size
  put_le(out, 1, 2);   // PCM
  put_le(out, 1, 2);   // mono
  put_le(out, sample_rate, 4);
  put_le(out, sample_rate * 2, 4);  // bytes per second
  put_le(out, 2, 2);                // bytes per frame
  put_le(out, 16, 2);               // bits per sample
  out += "data";
  put_le(out, data_size, 4);
  for (std::int16_t s : samples) {
    // The unsigned cast keeps the bit pattern: -1 is written as FF FF.
    put_le(out, static_cast<std::uint16_t>(s), 2);
  }
  return out;
}

}  // namespace devgateway
