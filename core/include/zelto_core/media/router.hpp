#pragma once
// The constant tables of media kinds, providers and editable file types, and
// the texts made from them; edit routing from a file's extension and content.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>
#include <zelto_util/fd.hpp>

namespace zelto_core::media::router {

enum class Backend {
  ImageEdit,
  VideoPipeline,
  AudioFx,
  ImageGenerate,
  VideoGenerate,
  MusicGenerate,
  SpeechGenerate,
};

// The fixed display text of a backend, e.g. "image.edit".
std::string_view to_string(Backend backend);

struct EditRule {
  std::string_view ext;
  std::span<const std::string_view> mimes;
  Backend backend{};
};

struct NewRule {
  std::string_view kind;
  std::span<const std::string_view> aliases;
  std::span<const std::string_view> providers;  // never empty; the first is the default
  Backend backend{};
};

namespace detail {
inline constexpr std::array<std::string_view, 1> PNG{"image/png"};
inline constexpr std::array<std::string_view, 1> JPEG{"image/jpeg"};
inline constexpr std::array<std::string_view, 1> GIF{"image/gif"};
inline constexpr std::array<std::string_view, 1> WEBP{"image/webp"};
inline constexpr std::array<std::string_view, 1> BMP{"image/bmp"};
inline constexpr std::array<std::string_view, 1> TIFF{"image/tiff"};
inline constexpr std::array<std::string_view, 1> HEIF{"image/heif"};
inline constexpr std::array<std::string_view, 1> MP4{"video/mp4"};
inline constexpr std::array<std::string_view, 1> MOV{"video/quicktime"};
inline constexpr std::array<std::string_view, 2> M4V{"video/x-m4v", "video/mp4"};
inline constexpr std::array<std::string_view, 1> WEBM{"video/webm"};
inline constexpr std::array<std::string_view, 2> MKV{"video/x-matroska", "video/webm"};
inline constexpr std::array<std::string_view, 1> AVI{"video/x-msvideo"};
inline constexpr std::array<std::string_view, 1> MP3{"audio/mpeg"};
inline constexpr std::array<std::string_view, 1> WAV{"audio/x-wav"};
inline constexpr std::array<std::string_view, 2> M4A{"audio/m4a", "video/mp4"};
inline constexpr std::array<std::string_view, 1> FLAC{"audio/x-flac"};
inline constexpr std::array<std::string_view, 2> OGG{"audio/ogg", "audio/opus"};
inline constexpr std::array<std::string_view, 1> AAC{"audio/aac"};

inline constexpr std::array<std::string_view, 0> NO_ALIASES{};
inline constexpr std::array<std::string_view, 1> SPEECH_ALIASES{"tts"};
inline constexpr std::array<std::string_view, 3> IMAGE_PROVIDERS{"xai", "openai_gpt_image1", "gemini_flash"};
inline constexpr std::array<std::string_view, 3> VIDEO_PROVIDERS{"grok_video", "veo_genai", "sora"};
inline constexpr std::array<std::string_view, 1> MUSIC_PROVIDERS{"eleven"};
inline constexpr std::array<std::string_view, 3> SPEECH_PROVIDERS{"openai", "xai", "gemini"};
}  // namespace detail

// Listings and the edit-type text follow this order.
inline constexpr std::array<EditRule, 22> EDIT_RULES{{
    {"png", detail::PNG, Backend::ImageEdit},     {"jpg", detail::JPEG, Backend::ImageEdit},
    {"jpeg", detail::JPEG, Backend::ImageEdit},   {"gif", detail::GIF, Backend::ImageEdit},
    {"webp", detail::WEBP, Backend::ImageEdit},   {"bmp", detail::BMP, Backend::ImageEdit},
    {"tiff", detail::TIFF, Backend::ImageEdit},   {"tif", detail::TIFF, Backend::ImageEdit},
    {"heic", detail::HEIF, Backend::ImageEdit},   {"heif", detail::HEIF, Backend::ImageEdit},
    {"mp4", detail::MP4, Backend::VideoPipeline}, {"mov", detail::MOV, Backend::VideoPipeline},
    {"m4v", detail::M4V, Backend::VideoPipeline}, {"webm", detail::WEBM, Backend::VideoPipeline},
    {"mkv", detail::MKV, Backend::VideoPipeline}, {"avi", detail::AVI, Backend::VideoPipeline},
    {"mp3", detail::MP3, Backend::AudioFx},       {"wav", detail::WAV, Backend::AudioFx},
    {"m4a", detail::M4A, Backend::AudioFx},       {"flac", detail::FLAC, Backend::AudioFx},
    {"ogg", detail::OGG, Backend::AudioFx},       {"aac", detail::AAC, Backend::AudioFx},
}};

inline constexpr std::array<NewRule, 4> NEW_RULES{{
    {"image", detail::NO_ALIASES, detail::IMAGE_PROVIDERS, Backend::ImageGenerate},
    {"video", detail::NO_ALIASES, detail::VIDEO_PROVIDERS, Backend::VideoGenerate},
    {"music", detail::NO_ALIASES, detail::MUSIC_PROVIDERS, Backend::MusicGenerate},
    {"speech", detail::SPEECH_ALIASES, detail::SPEECH_PROVIDERS, Backend::SpeechGenerate},
}};

enum class RouteOp { Edit, New };

struct RouteEntry {
  std::string key;                   // ".png" for an edit entry, "tts" for a new entry
  std::vector<std::string> options;  // MIME types (edit) or providers (new)
  std::string backend;               // the backend's display text
  std::optional<std::string> default_provider;
  RouteOp op{};
};

// Every edit entry in table order, then each kind followed by its aliases.
std::vector<RouteEntry> routes();

// One line per route entry, joined by line feeds, no line feed after the last.
std::string render_routes();

// "image|video|music|speech (alias: tts->speech)".
std::string supported_kinds();

// "images: .png … | video: .mp4 … | audio: .mp3 …", in table order.
std::string supported_edit_types();

struct EditRoute {
  Backend backend{};
  std::string backend_name;  // e.g. "image.edit"
};

struct RouteError {
  struct NoExtension {
    std::string path, supported;
  };
  struct Unsupported {
    std::string ext, supported;
  };
  struct Mismatch {
    std::string ext, expected, sniffed, supported;
  };
  struct Unsniffable {
    std::string ext, expected, supported;
  };
  struct Io {
    std::string path, error;
  };
  std::variant<NoExtension, Unsupported, Mismatch, Unsniffable, Io> value;
};

// The one fixed message of the error's variant, its fields filled in.
std::string to_string(const RouteError& error);

// Opens `path` for reading, once: the descriptor is what gets routed and
// read, so a file swapped in afterwards is never seen. Io when the file is
// missing, not a regular file or unreadable.
tl::expected<zelto_util::Fd, RouteError> open_edit_file(const std::filesystem::path& path);

// Reads at most the first 8192 bytes of a file opened by open_edit_file, at
// offset 0 without moving the descriptor's offset, then decides as route_edit
// does; Io when the read fails.
tl::expected<EditRoute, RouteError> route_edit_file(int fd, const std::filesystem::path& path);

// Decides from the path text and the file's first bytes alone; touches no file.
// Refuses, never guesses, when the extension and the sniffed content disagree.
tl::expected<EditRoute, RouteError> route_edit(std::string_view path_text, std::span<const std::byte> head);

}  // namespace zelto_core::media::router
