#pragma once
// Sounds made up from text: speech becomes one short note per character, music
// a melody over a bass line, both chosen by hashes so they repeat exactly.
#include <cstdint>
#include <string_view>
#include <vector>

namespace devgateway {

inline constexpr std::uint32_t SAMPLE_RATE = 22050;
inline constexpr double MAX_SPEECH_SECONDS = 30;

// One note per character (pitch from the character, register from `voice`),
// pauses at blanks and punctuation; `speed` 2 is twice as fast. Never longer
// than MAX_SPEECH_SECONDS: the rest of a long text is dropped.
std::vector<std::int16_t> speech_tones(std::string_view text, std::string_view voice, double speed);

// Exactly `seconds` of a melody chosen by `prompt`.
std::vector<std::int16_t> music_tones(std::string_view prompt, int seconds);

}  // namespace devgateway
