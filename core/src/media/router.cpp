/*
 * Picks the backend that edits a media file and lists the available routes. A caller opens the
 * file with open_edit_file, which accepts regular files only, then passes the descriptor to
 * route_edit_file, which reads the head and hands it to route_edit. There the extension selects a
 * rule from EDIT_RULES and the sniffed MIME type has to confirm it; either one alone is not
 * enough. Failures come back as RouteError values, and to_string turns them into messages. The
 * listings are built from the same EDIT_RULES that edit routing searches, plus NEW_RULES for
 * generation, so they follow changes to those tables.
 */
#include <zelto_core/media/router.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <zelto_core/media/sniff.hpp>
#include <zelto_util/ascii.hpp>
#include <zelto_util/overloaded.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/utf8.hpp>

namespace zelto_core::media::router {

namespace {

std::vector<std::string> copy_all(std::span<const std::string_view> texts) { return {texts.begin(), texts.end()}; }

// Extensions come out in table order, each with its dot and separated by single spaces, such as
// ".abc .xyz". A backend without edit rules gives an empty string.
std::string exts_of(Backend backend) {
  std::string out;
  for (const EditRule& rule : EDIT_RULES) {
    if (rule.backend != backend) {
      continue;
    }
    if (!out.empty()) {
      out += ' ';
    }
    out += '.';
    out += rule.ext;
  }
  return out;
}

// The router never reads more of a file than this.
constexpr std::size_t HEAD_LIMIT = 8192;

// Wraps one alternative of the error variant, so that functions with different tl::expected value
// types can all return the result directly.
tl::unexpected<RouteError> fail(auto variant) { return tl::unexpected(RouteError{std::move(variant)}); }

// Two accepted types a/x and a/y become "a/x or a/y", ready to be placed in an error sentence.
std::string expected_mimes(const EditRule& rule) { return fmt::format("{}", fmt::join(rule.mimes, " or ")); }

}  // namespace

std::string_view to_string(Backend backend) {
  switch (backend) {
    case Backend::ImageEdit:
      return "image.edit";
    case Backend::VideoPipeline:
      return "video.pipeline";
    case Backend::AudioFx:
      return "audio.fx";
    case Backend::ImageGenerate:
      return "image.generate";
    case Backend::VideoGenerate:
      return "video.generate";
    case Backend::MusicGenerate:
      return "music.generate";
    case Backend::SpeechGenerate:
      return "speech.generate";
  }
  // Reached when the value matches none of the cases above; callers then get an empty name instead
  // of undefined behaviour.
  return "";
}

std::vector<RouteEntry> routes() {
  std::vector<RouteEntry> out;
  // This is a starting capacity, not an exact count: each alias adds an entry of its own, so the
  // vector may still grow.
  out.reserve(EDIT_RULES.size() + NEW_RULES.size() + 1);
  for (const EditRule& rule : EDIT_RULES) {
    out.push_back(RouteEntry{.key = fmt::format(".{}", rule.ext),
                             .options = copy_all(rule.mimes),
                             .backend = std::string(to_string(rule.backend)),
                             .default_provider = std::nullopt,
                             .op = RouteOp::Edit});
  }
  for (const NewRule& rule : NEW_RULES) {
    // The kind and its aliases become separate entries that differ in the key alone. The first
    // provider is the default, so a rule's provider list must not be empty: front() on an empty
    // list is undefined.
    auto add = [&](std::string_view key) {
      out.push_back(RouteEntry{.key = std::string(key),
                               .options = copy_all(rule.providers),
                               .backend = std::string(to_string(rule.backend)),
                               .default_provider = std::string(rule.providers.front()),
                               .op = RouteOp::New});
    };
    add(rule.kind);
    for (std::string_view alias : rule.aliases) {
      add(alias);
    }
  }
  return out;
}

// One line per route, with no newline after the last. Keys shorter than six characters are padded,
// so ".abc" gets two extra spaces; longer keys are printed whole and push the rest of their line
// to the right.
std::string render_routes() {
  std::string out;
  for (const RouteEntry& entry : routes()) {
    if (!out.empty()) {
      out += '\n';
    }
    // Keys are ASCII, so padding by bytes pads by characters.
    if (entry.op == RouteOp::Edit) {
      out += fmt::format("edit {:<6} ({}) -> {}", entry.key, fmt::join(entry.options, ", "), entry.backend);
    } else {
      out += fmt::format("new  {:<6} providers: {} (default {}) -> {}", entry.key, fmt::join(entry.options, "|"),
                         entry.default_provider.value_or(""), entry.backend);
    }
  }
  return out;
}

// With kinds a and b, where c is an alias of b, the text is "a|b (alias: c->b)". The bracketed
// part is dropped when no rule has an alias.
std::string supported_kinds() {
  std::vector<std::string_view> kinds;
  std::vector<std::string> aliases;
  for (const NewRule& rule : NEW_RULES) {
    kinds.push_back(rule.kind);
    for (std::string_view alias : rule.aliases) {
      aliases.push_back(fmt::format("{}->{}", alias, rule.kind));
    }
  }
  std::string out = fmt::format("{}", fmt::join(kinds, "|"));
  if (!aliases.empty()) {
    out += fmt::format(" (alias: {})", fmt::join(aliases, ", "));
  }
  return out;
}

std::string supported_edit_types() {
  return fmt::format("images: {} | video: {} | audio: {}", exts_of(Backend::ImageEdit), exts_of(Backend::VideoPipeline),
                     exts_of(Backend::AudioFx));
}

// std::visit needs a handler for every alternative, so a new kind of RouteError does not compile
// until it has a message here.
std::string to_string(const RouteError& error) {
  return std::visit(zelto_util::overloaded{
                        [](const RouteError::NoExtension& e) {
                          return fmt::format(
                              "'{}' has no file extension; media edit routes by extension + sniffed MIME (try "
                              "renaming the file with its real extension). Supported types: {}",
                              e.path, e.supported);
                        },
                        [](const RouteError::Unsupported& e) {
                          return fmt::format("unsupported media type '.{}'. Supported types: {}", e.ext, e.supported);
                        },
                        [](const RouteError::Mismatch& e) {
                          return fmt::format(
                              "extension/MIME disagreement: '.{}' expects {} but the file content sniffs as {}; "
                              "refusing to guess (rename the file to match its content). Supported types: {}",
                              e.ext, e.expected, e.sniffed, e.supported);
                        },
                        [](const RouteError::Unsniffable& e) {
                          return fmt::format(
                              "file content does not sniff as any known media type, so it cannot be verified "
                              "against '.{}' (expected {}); refusing to guess. Supported types: {}",
                              e.ext, e.expected, e.supported);
                        },
                        [](const RouteError::Io& e) { return fmt::format("cannot read '{}': {}", e.path, e.error); },
                    },
                    error.value);
}

tl::expected<zelto_util::Fd, RouteError> open_edit_file(const std::filesystem::path& path) {
  auto io_error = [&](std::string error) {
    return fail(RouteError::Io{.path = zelto_util::utf8::lossy_utf8(path.native()), .error = std::move(error)});
  };
  constexpr std::string_view NOT_REGULAR =
      "not a regular file (directories, FIFOs, sockets and devices cannot be media)";
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  zelto_util::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (!file) {
    // Saved at once, because the stat call below may overwrite errno, and the caller should see
    // why the open failed.
    const int error = errno;
    struct stat info {};
    // This look at the path serves the message alone. If stat fails too, or the path is a regular
    // file, the saved open error is reported.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return io_error(std::string(NOT_REGULAR));  // a socket, which cannot be opened at all
    }
    return io_error(zelto_util::os_error_text(error));
  }
  // Checks the opened descriptor rather than the path, so the answer holds for the very file that
  // is returned even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return io_error(zelto_util::os_error_text(errno));
  }
  // Directories and FIFOs do open with these flags, so a successful open alone does not prove a
  // regular file.
  if (!S_ISREG(info.st_mode)) {
    return io_error(std::string(NOT_REGULAR));
  }
  return file;
}

// The content comes from `fd`; `path` supplies the extension and the error texts and is not opened
// again. Because pread leaves the file offset alone, the caller can still read from where the
// descriptor stood.
tl::expected<EditRoute, RouteError> route_edit_file(int fd, const std::filesystem::path& path) {
  const std::string path_text = zelto_util::utf8::lossy_utf8(path.native());
  std::vector<std::byte> head(HEAD_LIMIT);
  std::size_t filled = 0;
  // pread may return fewer bytes than asked, so it is repeated until the buffer is full or the
  // file ends. A 3000-byte file typically gives 3000, then 0, leaving `filled` at 3000.
  while (filled < head.size()) {
    const ssize_t got = ::pread(fd, head.data() + filled, head.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(RouteError::Io{.path = path_text, .error = zelto_util::os_error_text(errno)});
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  // Cuts off the unfilled zero bytes, which a signature check would otherwise take for content. An
  // empty file leaves an empty head, which matches no format.
  head.resize(filled);
  return route_edit(path_text, head);
}

// The checks run from name to content: a missing extension, then an unknown one, then unknown
// content, then a disagreement. The first that fails decides the error, so the head is not
// examined for an extension without a rule.
tl::expected<EditRoute, RouteError> route_edit(std::string_view path_text, std::span<const std::byte> head) {
  // Both slashes end a directory part, so in "a.b\c" the name is "c" and the dot before it does
  // not count.
  const auto separator = path_text.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path_text : path_text.substr(separator + 1);
  const auto dot = name.rfind('.');
  // Refuses "photo", ".png" (a leading dot marks a hidden file, not an extension) and "photo.".
  // For "a.tar.gz" the last dot counts, giving "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return fail(RouteError::NoExtension{.path = std::string(path_text), .supported = supported_edit_types()});
  }
  // "JPG" and "jpg" become equal here. The comparison below is exact, so extensions in EDIT_RULES
  // have to be lower case, and the first rule with the extension wins.
  std::string ext = zelto_util::ascii::to_lower(name.substr(dot + 1));
  const auto rule = std::find_if(EDIT_RULES.begin(), EDIT_RULES.end(), [&](const EditRule& r) { return r.ext == ext; });
  if (rule == EDIT_RULES.end()) {
    return fail(RouteError::Unsupported{.ext = std::move(ext), .supported = supported_edit_types()});
  }
  const auto sniffed = sniff::sniff(head);
  if (!sniffed) {
    return fail(RouteError::Unsniffable{
        .ext = std::move(ext), .expected = expected_mimes(*rule), .supported = supported_edit_types()});
  }
  // MIME types are compared as exact text, so a rule must spell them as the sniffing catalogue
  // does, for example "audio/x-wav" rather than "audio/wav".
  if (std::find(rule->mimes.begin(), rule->mimes.end(), *sniffed) == rule->mimes.end()) {
    return fail(RouteError::Mismatch{.ext = std::move(ext),
                                     .expected = expected_mimes(*rule),
                                     .sniffed = std::string(*sniffed),
                                     .supported = supported_edit_types()});
  }
  return EditRoute{.backend = rule->backend, .backend_name = std::string(to_string(rule->backend))};
}

}  // namespace zelto_core::media::router
