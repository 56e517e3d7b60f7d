/*
 * Turns a parsed request body into the answer of each demo endpoint, with text, pictures and sound
 * computed on the spot from the input. The handlers read their fields through small helpers that
 * return either a value or a finished 400 answer, which the handler passes on unchanged. Once the
 * input is accepted, a handler builds the JSON record and sets its cost; the media handlers also
 * set bookkeeping, while chat writes its cost into the usage object itself. The table near the end
 * ties each path to its default model and handler, and no handler keeps state between calls.
 */
#include "answers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <tl/expected.hpp>
#include <zelto_util/base64.hpp>

#include "art.hpp"
#include "formats.hpp"
#include "tones.hpp"
#include "wav.hpp"

namespace devgateway {
namespace {

inline constexpr std::size_t ECHO_BYTES = 120;
inline constexpr std::uint32_t DEFAULT_SIDE = 256;

// Either the value or the whole answer to send back, so a failed check needs no translation on its
// way out.
template <class T>
using Field = tl::expected<T, Answer>;

Answer bad_request(std::string message, std::string code = "invalid_request") {
  return error_answer(400, std::move(message), std::move(code), "invalid_request");
}

// A missing member and an explicit null both mean "not given".
const Json* member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// The result has three states: an error when the type is wrong, an empty optional when the member
// is not given, and the value otherwise. Callers therefore test the result itself for an error
// first and the optional inside it second. The integer and number versions work the same way.
Field<std::optional<std::string>> optional_string(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) {
    return std::nullopt;
  }
  if (!v->is_string()) {
    return tl::make_unexpected(bad_request(fmt::format("{} must be a string", key)));
  }
  return v->get<std::string>();
}

// An empty string counts as given and passes. A wrong type keeps the error from optional_string,
// since map leaves errors alone; the dereference inside map relies on the check above having
// turned away the empty optional.
Field<std::string> required_string(const Json& body, const char* key) {
  auto v = optional_string(body, key);
  if (v && !*v) {
    return tl::make_unexpected(bad_request(fmt::format("{} is required", key)));
  }
  return v.map([](auto&& s) { return *s; });
}

Field<std::optional<std::int64_t>> optional_integer(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) {
    return std::nullopt;
  }
  // A number written with a fraction is refused even when it is whole: 2 passes, 2.0 does not.
  if (!v->is_number_integer()) {
    return tl::make_unexpected(bad_request(fmt::format("{} must be an integer", key)));
  }
  return v->get<std::int64_t>();
}

Field<std::optional<double>> optional_number(const Json& body, const char* key) {
  const Json* v = member(body, key);
  if (!v) {
    return std::nullopt;
  }
  // Takes integers as well as fractions, so a speed of 1 and one of 1.5 both pass.
  if (!v->is_number()) {
    return tl::make_unexpected(bad_request(fmt::format("{} must be a number", key)));
  }
  return v->get<double>();
}

std::optional<std::uint32_t> parse_positive(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "512px". Empty text, a sign, zero and values above
  // 4294967295 also give nothing.
  if (ec != std::errc{} || end != text.data() + text.size() || v == 0) {
    return std::nullopt;
  }
  return v;
}

// "WxH" (or "W:H" for a ratio) as two positive integers.
std::optional<std::array<std::uint32_t, 2>> parse_pair(std::string_view text, char separator) {
  // Cuts at the first separator, so "1x2x3" leaves "2x3" as the second half, which parse_positive
  // then refuses.
  auto cut = text.find(separator);
  if (cut == std::string_view::npos) {
    return std::nullopt;
  }
  auto a = parse_positive(text.substr(0, cut));
  auto b = parse_positive(text.substr(cut + 1));
  if (!a || !b) {
    return std::nullopt;
  }
  return std::array{*a, *b};
}

// A given size wins, and aspect_ratio is then not even checked. With neither, the picture is a
// square of the default side.
Field<std::array<std::uint32_t, 2>> picture_size(const Json& body) {
  auto size = optional_string(body, "size");
  if (!size) {
    return tl::make_unexpected(size.error());
  }
  if (*size) {
    auto wh = parse_pair(**size, 'x');
    if (!wh) {
      return tl::make_unexpected(
          bad_request(fmt::format("size must look like 512x512, got '{}'", **size), "invalid_size"));
    }
    // Sizes out of range are pulled in, not refused: 4000x8 becomes 1024x16.
    return std::array{std::clamp<std::uint32_t>((*wh)[0], 16, 1024), std::clamp<std::uint32_t>((*wh)[1], 16, 1024)};
  }
  auto aspect = optional_string(body, "aspect_ratio");
  if (!aspect) {
    return tl::make_unexpected(aspect.error());
  }
  if (*aspect) {
    auto ratio = parse_pair(**aspect, ':');
    if (!ratio) {
      return tl::make_unexpected(bad_request(fmt::format("aspect_ratio must look like 16:9, got '{}'", **aspect)));
    }
    // The longer side stays at the default; the other follows the ratio.
    const double w = (*ratio)[0], h = (*ratio)[1];
    // For 16:9 the scale is 256 / 16 = 16, which gives 256x144. For 100:1 the short side rounds to
    // 3 and is raised to 16, so extreme ratios are not kept.
    const double scale = DEFAULT_SIDE / std::max(w, h);
    return std::array{std::clamp<std::uint32_t>(static_cast<std::uint32_t>(w * scale + 0.5), 16, DEFAULT_SIDE),
                      std::clamp<std::uint32_t>(static_cast<std::uint32_t>(h * scale + 0.5), 16, DEFAULT_SIDE)};
  }
  return std::array{DEFAULT_SIDE, DEFAULT_SIDE};
}

Json image_item(const Image& image, Format format, int index) {
  return Json{
      {"base64", zelto_util::base64::encode(encode(image, format))}, {"format", format_word(format)}, {"index", index}};
}

// The format asked for: PNG when none is named.
Field<Format> output_format(const Json& body) {
  auto word = optional_string(body, "output_format");
  if (!word) {
    return tl::make_unexpected(word.error());
  }
  if (!*word) {
    return Format::Png;
  }
  if (auto format = format_named(**word)) {
    return *format;
  }
  return tl::make_unexpected(
      bad_request(fmt::format("output_format must be png, jpeg or webp, got '{}'", **word), "unsupported_format"));
}

// Counts the places where a word starts, so runs of blanks and blanks at either end add nothing.
// Bytes outside ASCII count as part of a word.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    words += !blank && !in_word;
    in_word = !blank;
  }
  return words;
}

// The text of one chat message: its content, or else its text blocks.
std::string message_text(const Json& message) {
  // A string content wins even when it is empty; the blocks are then not looked at.
  if (auto it = message.find("content"); it != message.end() && it->is_string()) {
    return it->get<std::string>();
  }
  std::string text;
  if (auto it = message.find("content_blocks"); it != message.end() && it->is_array()) {
    for (const Json& block : *it) {
      // The null default makes a block without a type compare unequal to "text" and be skipped
      // instead of throwing.
      if (block.is_object() && block.value("type", Json()) == "text" && block.contains("text") &&
          block["text"].is_string()) {
        // Blocks are joined without a space, so "foo" and "bar" become the single word "foobar".
        text += block["text"].get<std::string>();
      }
    }
  }
  return text;
}

// Replies to the last user message, but counts the words of the whole conversation as input. One
// malformed message fails the request, even if a usable prompt came before it.
Answer chat(const Call& call) {
  auto messages = call.body.find("messages");
  if (messages == call.body.end() || !messages->is_array()) {
    return bad_request("messages must be an array");
  }
  std::optional<std::string> prompt;
  std::size_t input_words = 0;
  for (const Json& message : *messages) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) {
      return bad_request("every message needs a role");
    }
    std::string text = message_text(message);
    input_words += count_words(text);
    if (message["role"] == "user") {
      // Later user messages overwrite earlier ones. The move must come after the words are
      // counted, because it empties the text.
      prompt = std::move(text);
    }
  }
  if (!prompt) {
    return bad_request("messages hold no user message");
  }
  std::string reply = chat_reply(*prompt);
  const auto input_tokens = static_cast<std::int64_t>(std::max<std::size_t>(1, input_words));
  const auto output_tokens = static_cast<std::int64_t>(count_words(reply));

  Answer a;
  // A single message "hello there" has 2 input words and its reply has 6, so it costs 8.
  a.cost_ticks = input_tokens + output_tokens;
  a.body = Json{
      {"id", "chat-" + call.request_id},
      {"model", call.model},
      {"content", Json::array({Json{{"type", "text"}, {"text", reply}}})},
      {"usage", Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}, {"cost_ticks", a.cost_ticks}}},
      {"stop_reason", "end_turn"}};
  return a;
}

// Checks the whole request before drawing, so a bad count or format costs no picture work.
Answer generate_image(const Call& call) {
  auto prompt = required_string(call.body, "prompt");
  if (!prompt) {
    return prompt.error();
  }
  auto count = optional_integer(call.body, "count");
  if (!count) {
    return count.error();
  }
  auto size = picture_size(call.body);
  if (!size) {
    return size.error();
  }
  auto background = optional_string(call.body, "background");
  if (!background) {
    return background.error();
  }
  auto format = output_format(call.body);
  if (!format) {
    return format.error();
  }
  // False when background is not given; other values are accepted and have no effect.
  const bool transparent = *background == "transparent";
  if (transparent && *format == Format::Jpeg) {
    return bad_request("a transparent background needs png or webp; jpeg has no alpha channel");
  }
  const std::int64_t n = count->value_or(1);
  if (n < 1 || n > MAX_IMAGES) {
    return bad_request(fmt::format("count must be from 1 to {}, got {}", MAX_IMAGES, n), "invalid_count");
  }
  Json images = Json::array();
  for (int i = 0; i < n; ++i) {
    // The index goes into the seed, so several pictures for one prompt are seeded differently.
    Image picture = draw_from_prompt(*prompt, i, (*size)[0], (*size)[1]);
    if (transparent) {
      cut_out(picture);
    }
    images.push_back(image_item(picture, *format, i));
  }
  Answer a;
  a.cost_ticks = 10 * n;
  a.bookkeeping = true;
  a.body = Json{{"images", std::move(images)}, {"model", call.model}};
  return a;
}

// The image type that `bytes` begin like, or empty: the types media edit sends.
std::string_view image_type(std::string_view bytes) {
  struct Signature {
    std::size_t at;
    std::string_view magic;
    std::string_view type;
  };
  // Each entry gives the offset where its bytes start. The TIFF entries need explicit lengths
  // because a string_view made from a plain literal stops at the first zero byte: "MM\0*" would
  // shrink to "MM" and match far too much.
  static constexpr std::array<Signature, 11> SIGNATURES{{
      {0, {"\x89PNG\r\n\x1a\n", 8}, "PNG"},
      {0, "\xff\xd8\xff", "a JPEG"},
      {0, "GIF87a", "a GIF"},
      {0, "GIF89a", "a GIF"},
      {8, "WEBP", "a WebP"},
      {0, "BM", "a BMP"},
      {0, {"II*\0", 4}, "a TIFF"},
      {0, {"MM\0*", 4}, "a TIFF"},
      {0, {"II+\0", 4}, "a TIFF"},
      {0, {"MM\0+", 4}, "a TIFF"},
      {4, "ftyp", "a HEIF or HEIC"},  // the router has checked the brand already
  }};
  for (const Signature& s : SIGNATURES) {
    // The length test must come first: substr throws when the offset lies past the end.
    if (bytes.size() >= s.at + s.magic.size() && bytes.substr(s.at, s.magic.size()) == s.magic) {
      return s.type;
    }
  }
  return {};
}

std::string_view type_name(Format format) {
  switch (format) {
    case Format::Jpeg:
      return "JPEG";
    case Format::Webp:
      return "WebP";
    case Format::Png:
      break;
  }
  return "PNG";
}

// Uses the first input image and ignores the others. A decodable picture comes back with its
// colours inverted, a known type that cannot be decoded gets a drawn picture and a log note, and
// anything else is a 400.
Answer edit_image(const Call& call) {
  auto inputs = call.body.find("input_images");
  if (inputs == call.body.end() || !inputs->is_array() || inputs->empty()) {
    return bad_request("input_images must hold at least one image");
  }
  if (!(*inputs)[0].is_string()) {
    return bad_request("input_images must hold Base64 strings");
  }
  // Strict: the program only ever sends canonical padded Base64.
  auto bytes = zelto_util::base64::decode((*inputs)[0].get_ref<const std::string&>());
  if (!bytes) {
    return bad_request(
        fmt::format("input_images[0] is not valid Base64: {}", zelto_util::base64::to_string(bytes.error())),
        "invalid_image");
  }
  const std::string_view type = image_type(*bytes);
  if (type.empty()) {
    return bad_request("input_images[0] is not an image", "invalid_image");
  }
  Answer a;
  if (const std::optional<Format> format = format_of(*bytes)) {
    // Answered in the format it came in, as the user's file name says.
    auto image = decode(*bytes, *format);
    if (!image) {
      return bad_request(fmt::format("input_images[0] is a damaged {}: {}", type_name(*format), image.error()),
                         "invalid_image");
    }
    invert_colours(*image);
    a.body = Json{{"images", Json::array({image_item(*image, *format, 0)})}, {"model", call.model}};
  } else {
    // A made-up picture keeps the demo going for the types it cannot decode.
    auto prompt = optional_string(call.body, "prompt");
    // A prompt of the wrong type is treated here as an empty one, not as an error.
    const std::string instruction = prompt && *prompt ? **prompt : std::string();
    a.body =
        Json{{"images",
              Json::array({image_item(draw_from_prompt(instruction, 0, DEFAULT_SIDE, DEFAULT_SIDE), Format::Png, 0)})},
             {"model", call.model}};
    a.note = fmt::format("edit: the input is {}, which this gateway cannot decode; answered with a new picture", type);
  }
  a.cost_ticks = 12;
  a.bookkeeping = true;
  return a;
}

// Does not look at the call, so even a malformed body gets this 501.
Answer generate_video(const Call&) {
  return error_answer(501, "video generation is not available on the demo gateway", "unsupported_model", "unsupported");
}

Answer generate_music(const Call& call) {
  auto prompt = required_string(call.body, "prompt");
  if (!prompt) {
    return prompt.error();
  }
  auto duration = optional_integer(call.body, "duration_seconds");
  if (!duration) {
    return duration.error();
  }
  // No duration means 5 seconds; 0 becomes 1 and 600 becomes 30. Clamping before the cast keeps
  // the value within int.
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(duration->value_or(5), 1, 30));
  const std::string wav = encode_wav(music_tones(*prompt, seconds), SAMPLE_RATE);
  Answer a;
  a.cost_ticks = 3 * seconds;
  a.bookkeeping = true;
  a.body = Json{
      {"audio_clips",
       Json::array({Json{
           {"base64", zelto_util::base64::encode(wav)}, {"format", "wav"}, {"size_bytes", wav.size()}, {"index", 0}}})},
      {"model", call.model}};
  return a;
}

Answer text_to_speech(const Call& call) {
  auto text = required_string(call.body, "text");
  if (!text) {
    return text.error();
  }
  // Needed because required_string lets an empty string through.
  if (text->empty()) {
    return bad_request("text is empty");
  }
  auto voice = optional_string(call.body, "voice");
  if (!voice) {
    return voice.error();
  }
  auto speed = optional_number(call.body, "speed");
  if (!speed) {
    return speed.error();
  }
  const double pace = std::clamp(speed->value_or(1.0), 0.25, 4.0);
  const std::string wav = encode_wav(speech_tones(*text, voice->value_or(""), pace), SAMPLE_RATE);
  Answer a;
  // Counts bytes, not characters: 25 bytes cost 1 + 2 = 3, and fewer than 10 cost 1.
  a.cost_ticks = static_cast<std::int64_t>(1 + text->size() / 10);
  a.bookkeeping = true;
  a.body = Json{{"audio_base64", zelto_util::base64::encode(wav)},
                {"format", "wav"},
                {"size_bytes", wav.size()},
                {"model", call.model}};
  return a;
}

// Keep the array size equal to the number of rows. An extra row does not compile, but a missing
// one leaves an entry with a null handler.
constexpr std::array<Endpoint, 6> ENDPOINTS{{
    {"/oru/v1/chat", "demo-chat", chat},
    {"/oru/v1/images/generate", "demo-image", generate_image},
    {"/oru/v1/images/edit", "demo-image-edit", edit_image},
    {"/oru/v1/video/generate", "demo-video", generate_video},
    {"/oru/v1/audio/music", "demo-music", generate_music},
    {"/oru/v1/audio/tts", "demo-tts", text_to_speech},
}};

}  // namespace

// Leaves the cost at zero and bookkeeping off.
Answer error_answer(int status, std::string message, std::string code, std::string type) {
  Answer a;
  a.status = status;
  a.body = Json{{"error", Json{{"message", std::move(message)}, {"code", std::move(code)}, {"type", std::move(type)}}}};
  return a;
}

// The span points at a constant table, so it stays valid for the whole run.
std::span<const Endpoint> endpoints() { return ENDPOINTS; }

std::string chat_reply(std::string_view prompt) {
  // One line: runs of blanks and control characters become one space.
  std::string echo;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : prompt) {
    if (c < 0x20 || c == ' ' || c == 0x7f) {
      // The empty test drops leading blanks; the other one folds a run into one space.
      if (!echo.empty() && echo.back() != ' ') {
        echo += ' ';
      }
    } else {
      echo += static_cast<char>(c);
    }
  }
  while (!echo.empty() && echo.back() == ' ') {
    echo.pop_back();
  }
  if (echo.size() > ECHO_BYTES) {
    std::size_t cut = ECHO_BYTES;
    // Steps back over UTF-8 continuation bytes so that no character is split. If a two-byte
    // character sits at bytes 119 and 120, the cut moves to 119 and drops it whole.
    while (cut > 0 && (static_cast<unsigned char>(echo[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    echo.resize(cut);
    echo += "…";
  }
  // Counts the full prompt, not the shortened echo.
  const std::size_t words = count_words(prompt);
  return fmt::format("You said: \"{}\" ({} word{})", echo, words, words == 1 ? "" : "s");
}

}  // namespace devgateway
