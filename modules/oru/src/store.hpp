#pragma once
// Saving the media of one gateway answer in the gallery folder or where the
// user said. A save never replaces a file and never leaves a partial one
// under a gallery name. The module's side only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fail.hpp"
#include "places.hpp"

namespace oru {

// One medium of a gateway answer: Base64 text (or an http(s) address) and its format word.
struct MediaItem {
  std::string_view data;
  std::string_view format;
};

// What made a medium, kept with its file as extended attributes: the
// freedesktop comment (the prompt) and creator, and the program's own.
struct Provenance {
  std::string_view prompt = {};           // the prompt or the edit instruction, as sent
  std::string_view kind = {};             // image, video, music, speech or edit
  std::string_view model = {};            // the model the answer names, else the one asked for
  std::string_view request_id = {};       // the answer's; empty: none
  std::string_view source = {};           // an edit's input file, as typed; empty: none
  std::string_view idempotency_key = {};  // the key sent for a named job (--idempotency-key); empty: none
};

// A prompt that a file system refuses as too large is kept cut to this many
// bytes (at a character boundary) before it is left out.
inline constexpr std::size_t CUT_PROMPT_SIZE = 1024;

// Where a command's media go: the gallery folder, `dir` (made when missing,
// the usual names) or `file` (one medium under exactly that name).
struct Destination {
  std::optional<std::string> file = {};
  std::optional<std::string> dir = {};
};

// The format words that become a saved file's extension (ASCII case ignored):
// the image, video and audio formats users meet. Any other word saves as ".bin",
// so an answer can never make a page or a program of its media.
inline constexpr std::string_view MEDIA_FORMATS[] = {
    "png", "jpg",  "jpeg", "gif", "webp", "bmp",  "tiff", "tif", "heic", "heif", "avif",  // images
    "mp4", "webm", "mov",  "mkv", "avi",  "m4v",                                          // video
    "mp3", "wav",  "ogg",  "oga", "opus", "flac", "aac",  "m4a", "weba",                  // audio
};

// Whether `word` is one of MEDIA_FORMATS.
bool is_media_format(std::string_view word);

// An answer may hold as many media as were asked for, or this many when the
// request asked for no number.
inline constexpr std::size_t UNASKED_MEDIA_LIMIT = 10;

// A runtime failure when the answer holds more media than `asked` (when above
// 0) or UNASKED_MEDIA_LIMIT; checked before anything is saved.
Result<void> check_media_count(std::size_t count, std::optional<std::int64_t> asked);

// Before a paid request: HOME is set, and the gallery folder (or, when it does
// not exist yet, the nearest existing folder above it) can take new files.
// Nothing is created.
Result<void> check_gallery_writable();

// check_gallery_writable for any destination: a folder is checked as the
// gallery is; a file's folder must exist and take new files, and the file
// must not exist ("cannot write {file}: File exists …"). Nothing is created.
Result<void> check_writable(const Destination& destination);

// The existing folder nearest to where a destination's files go (the file's
// folder, the folder asked for or the gallery, or the nearest one above that
// is there yet), where an answer can wait on the same file system as the
// files it becomes; empty when there is none to tell. Nothing is created.
std::string spool_folder(const Destination& destination);

// Writes each item to the destination, by default the gallery folder as
// "oru-{prefix}-{millis}-{index}.{format}", with `provenance` set on it before
// it gets its name, and returns one location per item: the file's path as
// text, or an address item's data untouched. Item i >= 1 of a destination
// file goes to the file's stem + "-i" + its extension. Extended attributes
// that the file system refuses are left out; they never fail a save. Stops at
// the first failure; files saved before it stay.
Result<std::vector<std::string>> save_all(std::string_view prefix, std::span<const MediaItem> items,
                                          const Provenance& provenance = {}, const Destination& destination = {});

// save_all with the clock read as `millis`.
Result<std::vector<std::string>> save_all_at(std::string_view prefix, std::span<const MediaItem> items,
                                             std::uint64_t millis, const Provenance& provenance = {},
                                             const Destination& destination = {});

// A file a save wrote, as it was written: its name in the save's folder as
// the file system has it, and its device and inode.
struct SavedFile {
  std::string name;  // empty: an address item, no file
  dev_t device = 0;
  ino_t inode = 0;
};

// What a save wrote before it stopped, and why it stopped: no failure when
// every item was saved.
struct SaveOutcome {
  std::vector<std::string> locations;
  std::vector<SavedFile> files;  // one for each location
  std::filesystem::path folder;  // where the files are
  std::optional<Fail> failure;
};

// save_all, keeping the locations saved before a failure.
SaveOutcome save_each(std::string_view prefix, std::span<const MediaItem> items, const Provenance& provenance = {},
                      const Destination& destination = {});

// save_each with the clock read as `millis`.
SaveOutcome save_each_at(std::string_view prefix, std::span<const MediaItem> items, std::uint64_t millis,
                         const Provenance& provenance = {}, const Destination& destination = {});

// What a media command asked for, against which its answer is saved.
struct SaveAsked {
  std::string_view saved_kind = {};        // begins the files' names; their kind attribute
  std::string_view prompt = {};            // the prompt or the edit instruction, as sent
  std::string_view model = {};             // the model asked for
  std::string_view source = {};            // an edit's input file, as typed; empty: none
  std::string_view job = {};               // --idempotency-key's name; empty: a fresh key
  std::optional<std::int64_t> count = {};  // the media asked for; absent: not said
  Destination destination = {};
  bool json = false;                        // the locations as one JSON array
  std::optional<std::string> preview = {};  // --preview's word; absent: ORU_PREVIEW's, else auto
};

// The one way an answer's media are kept: the count checked, each item saved
// with its provenance (the answer's model, else the one asked for; the
// idempotency key sent for a named job, else none), and the
// locations printed (report_with_previews): also those saved before a failure, which
// is then returned, so nothing on disk goes unreported.
Outcome save_answer(const SaveAsked& asked, std::span<const MediaItem> items, std::string_view answer_model,
                    std::string_view request_id, std::string_view idempotency_key = {});

// The longest start of `text` of at most `size` bytes that does not cut a
// UTF-8 character in two.
std::string_view cut_at_character(std::string_view text, std::size_t size);

}  // namespace oru
