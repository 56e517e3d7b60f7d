#include <fmt/format.h>
#include <keltram_sdk/image.hpp>
#include <zelto_core/media/router.hpp>
#include <zelto_util/system_error.hpp>
#include <zelto_util/base64.hpp>

#include "access.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "media_edit.hpp"
#include "store.hpp"

namespace oru {

namespace {

namespace router = zelto_core::media::router;

inline constexpr std::string_view DEFAULT_EDIT_MODEL = "gpt-image-1";

}  // namespace

Result<EditOpts> parse_edit_opts(std::span<const std::string> args) {
  EditOpts opts;
  ArgCursor cursor(args);
  while (!cursor.done()) {
    const std::string& arg = cursor.take();
    if (arg == "--json") {
      opts.json = true;
    } else if (arg == "--model" || arg == "-m") {
      auto value = next(cursor, "--model");
      if (!value) {
        return tl::make_unexpected(value.error());
      }
      opts.model = std::move(*value);
    } else if (arg.starts_with("--")) {
      return tl::make_unexpected(usage(fmt::format("unknown flag '{}'. media edit accepts --model, --json", arg)));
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

// Arguments, then routing, then the whole file, then credentials, then the gateway.
asio::awaitable<Outcome> media_edit(Args args) {
  auto opts = parse_edit_opts(args);
  if (!opts) {
    co_return tl::make_unexpected(opts.error());
  }
  if (!opts->file) {
    co_return tl::make_unexpected(usage("media edit needs a file: media edit shot.png \"…\""));
  }
  if (!opts->instruction) {
    co_return tl::make_unexpected(usage("media edit needs an instruction (quoted)"));
  }
  // Opened once: the file that is routed is the file that is sent.
  auto opened = router::open_edit_file(*opts->file);
  if (!opened) {
    co_return tl::make_unexpected(runtime(router::to_string(opened.error())));
  }
  const FileDescriptor file(*opened);
  auto route = router::route_edit_file(file.get(), *opts->file, *opts->instruction);
  if (!route) {
    co_return tl::make_unexpected(runtime(router::to_string(route.error())));
  }
  if (route->backend != router::Backend::ImageEdit) {
    co_return tl::make_unexpected(runtime(fmt::format(
        "editing {} files is not wired in this module ({} has no single-call SDK edit) — for video use the "
        "Kollate pipeline; for audio use `media new`",
        route->backend_name, router::to_string(route->backend))));
  }
  auto bytes = read_whole_fd(file.get());
  if (!bytes) {
    co_return tl::make_unexpected(runtime(
        fmt::format("cannot read {}: {}", *opts->file, zelto_util::os_error_text(bytes.error()))));
  }
  keltram_sdk::ImageEditRequest request;
  request.model = opts->model ? *opts->model : std::string(DEFAULT_EDIT_MODEL);
  request.prompt = *opts->instruction;
  request.input_images.push_back(zelto_util::base64::encode(*bytes));
  bytes->clear();
  bytes->shrink_to_fit();

  auto gateway = client();
  if (!gateway) {
    co_return tl::make_unexpected(gateway.error());
  }
  // Given up, so its Base64 text becomes part of the body without a copy.
  auto answer = co_await gateway->edit_image(std::move(request));
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  std::vector<MediaItem> items;
  for (const auto& image : answer->images) {
    items.push_back({image.base64, image.format});
  }
  auto saved = save_all("edit", items);
  if (!saved) {
    co_return tl::make_unexpected(saved.error());
  }
  report_saved(*saved, opts->json);
  co_return Outcome{};
}

}  // namespace oru
