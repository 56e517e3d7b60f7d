#pragma once
// WAV files: 16-bit mono PCM in a RIFF container.
#include <cstdint>
#include <span>
#include <string>

namespace devgateway {

// The 44-byte canonical header followed by the samples, little-endian.
std::string encode_wav(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace devgateway
