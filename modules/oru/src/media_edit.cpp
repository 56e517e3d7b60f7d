#include "media_edit.hpp"

#include <fmt/format.h>

#include "arguments.hpp"
#include "usage.hpp"

namespace oru {

Result<EditOpts> parse_edit_opts(std::span<const std::string> args) {
  EditOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    if (SAVED_AS_JSON.spelt(arg)) {
      opts.json = true;
    } else if (EDIT_MODEL.spelt(arg)) {
      auto value = next(cursor, EDIT_MODEL.flag);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      opts.model = std::move(*value);
    } else if (OUT_FILE.spelt(arg) || OUT_DIR.spelt(arg)) {
      const Option& option = OUT_FILE.spelt(arg) ? OUT_FILE : OUT_DIR;
      auto value = next(cursor, option.flag);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      (&option == &OUT_FILE ? opts.out : opts.out_dir) = std::move(*value);
    } else if (PREVIEW.spelt(arg)) {
      auto value = next(cursor, PREVIEW.flag);
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      opts.preview = std::move(*value);
    } else if (arg.starts_with("--")) {
      return tl::make_unexpected(
          usage(fmt::format("unknown flag '{}'. media edit accepts {}", arg, accepted_flags(EDIT_OPTIONS))));
    } else if (!opts.file) {
      opts.file = arg;
    } else if (!opts.instruction) {
      opts.instruction = arg;
    } else {
      return tl::make_unexpected(usage("media edit takes <file> and one quoted instruction"));
    }
  }
  return opts;
}

}  // namespace oru
