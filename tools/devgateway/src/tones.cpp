/*
 * Synthesises 16-bit samples from text. Both generators hash their input to choose pitches from
 * one pentatonic scale, add sine notes to a float buffer with add_note, and convert it once at the
 * end with to_pcm. Working in floats lets overlapping notes sum before they are clamped.
 */
#include "tones.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "seed.hpp"

namespace devgateway {
namespace {

// Semitones above the root; any two of them sound fine together.
constexpr std::array<int, 10> PENTATONIC{0, 2, 4, 7, 9, 12, 14, 16, 19, 21};

std::size_t samples_for(double seconds) { return static_cast<std::size_t>(seconds * SAMPLE_RATE); }

// Equal temperament: 12 steps double the frequency, and 7 steps multiply it by about 1.498.
double semitones(double root, int steps) { return root * std::pow(2.0, steps / 12.0); }

// Adds a sine note with short fades at both ends, so notes do not click.
void add_note(std::vector<float>& mix, std::size_t start, std::size_t length, double freq, float amplitude) {
  // 0.008 s is 176 samples; a shorter note fades over half its length so that the two fades do not
  // overlap. With a fade of 0 neither branch below is taken, so nothing divides by zero.
  const std::size_t fade = std::min(length / 2, samples_for(0.008));
  for (std::size_t i = 0; i < length && start + i < mix.size(); ++i) {
    float env = 1.0f;
    if (i < fade) {
      env = static_cast<float>(i) / static_cast<float>(fade);
    } else if (length - i <= fade) {
      env = static_cast<float>(length - i) / static_cast<float>(fade);
    }
    const double phase = 2 * std::numbers::pi * freq * static_cast<double>(i) / SAMPLE_RATE;
    mix[start + i] += amplitude * env * static_cast<float>(std::sin(phase));
  }
}

std::vector<std::int16_t> to_pcm(const std::vector<float>& mix) {
  std::vector<std::int16_t> pcm(mix.size());
  // Clamping comes before scaling, as a sum such as 1.2 would not fit in 16 bits; it becomes
  // 32767.
  std::transform(mix.begin(), mix.end(), pcm.begin(),
                 [](float v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767)); });
  return pcm;
}

bool is_pause(unsigned char c) { return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':'; }

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::vector<std::int16_t> speech_tones(std::string_view text, std::string_view voice, double speed) {
  // The voice sets a root between 160 and 239 Hz. Speed divides the durations below, so it must be
  // above zero.
  const double root = 160 + static_cast<double>(hash_text(voice) % 80);
  const std::size_t limit = samples_for(MAX_SPEECH_SECONDS);
  const std::size_t edge = samples_for(0.05 / speed);
  std::vector<float> mix;
  mix.reserve(std::min(limit, samples_for(0.2 * static_cast<double>(text.size()) / speed) + 2 * edge));
  std::size_t at = edge;

  // One note per character: a character is its lead byte and its continuation bytes.
  for (std::size_t i = 0; i < text.size() && at < limit;) {
    std::size_t end = i + 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so a two-byte letter gives one note, not
    // two.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
      ++end;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    double seconds = 0.09;
    if (is_blank(lead)) {
      seconds = 0.07;
    } else if (is_pause(lead)) {
      seconds = 0.18;
    }
    const std::size_t length = samples_for(seconds / speed);
    // Growing the buffer first gives add_note room, and the limit cuts off a last note that would
    // run over.
    mix.resize(std::min(limit, at + length), 0.0f);
    if (!is_blank(lead) && !is_pause(lead)) {
      const int step = PENTATONIC[hash_text(text.substr(i, end - i)) % PENTATONIC.size()];
      // The last eighth stays silent to separate equal neighbours: 1984 samples at normal speed
      // hold a note of 1736.
      add_note(mix, at, length - length / 8, semitones(root, step), 0.4f);
    }
    at += length;
    i = end;
  }
  mix.resize(std::min(limit, at + edge), 0.0f);
  return to_pcm(mix);
}

std::vector<std::int16_t> music_tones(std::string_view prompt, int seconds) {
  Rng rng(hash_text(prompt));
  // Each draw advances the generator, so adding or reordering draws changes the tune of every
  // prompt.
  const double root = semitones(196, rng.between(0, 11));
  const std::size_t step = samples_for(rng.between(18, 30) / 100.0);
  std::vector<float> mix(samples_for(seconds), 0.0f);

  int degree = rng.between(0, static_cast<int>(PENTATONIC.size()) - 1);
  for (std::size_t at = 0, n = 0; at < mix.size(); at += step, ++n) {
    // The melody moves at most two scale degrees per step and stays inside the table.
    degree = std::clamp(degree + rng.between(-2, 2), 0, static_cast<int>(PENTATONIC.size()) - 1);
    if (rng.between(0, 7) != 0) {  // an occasional rest
      add_note(mix, at, step - step / 6, semitones(root, PENTATONIC[degree]), 0.3f);
    }
    // Every fourth step starts a bass note an octave down, on the root or the fifth, ending just
    // before the next one. Melody and bass together peak at 0.55, below clipping.
    if (n % 4 == 0) {
      const int bass = rng.between(0, 1) == 0 ? 0 : 7;
      add_note(mix, at, 4 * step - step / 4, semitones(root / 2, bass), 0.25f);
    }
  }
  return to_pcm(mix);
}

}  // namespace devgateway
