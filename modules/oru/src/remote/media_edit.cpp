// `media edit`: the file routed and read through one descriptor, sent as one
// image edit, and the edited images saved.
#include <fmt/format.h>
#include <keltram_sdk/image.hpp>
#include <zelto_core/media/router.hpp>
#include <zelto_util/base64.hpp>
#include <zelto_util/system_error.hpp>

#include "files.hpp"
#include "remote/access.hpp"
#include "remote/sends.hpp"
#include "preview.hpp"
#include "store.hpp"
#include "usage.hpp"

namespace oru {

namespace {

namespace router = zelto_core::media::router;

}  // namespace

// Routing, then the whole file, then credentials, then the gateway.
asio::awaitable<Outcome> send_edit(EditOpts opts) {
  // Opened once: the file that is routed is the file that is sent.
  auto opened = router::open_edit_file(*opts.file);
  if (!opened) {
    co_return tl::make_unexpected(runtime(router::to_string(opened.error())));
  }
  const zelto_util::Fd file = std::move(*opened);
  auto route = router::route_edit_file(file.get(), *opts.file);
  if (!route) {
    co_return tl::make_unexpected(runtime(router::to_string(route.error())));
  }
  if (route->backend != router::Backend::ImageEdit) {
    co_return tl::make_unexpected(runtime(
        fmt::format("editing {} files is not wired in this module ({} has no single-call SDK edit) — for video use the "
                    "Kollate pipeline; for audio use `media new`",
                    route->backend_name, router::to_string(route->backend))));
  }
  auto bytes = read_whole_fd(file.get());
  if (!bytes) {
    co_return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", *opts.file, zelto_util::os_error_text(bytes.error()))));
  }
  keltram_sdk::ImageEditRequest request;
  request.model = opts.model ? *opts.model : std::string(EDIT_MODEL.default_value);
  const std::string model = request.model;  // the request is given up when sent
  request.prompt = *opts.instruction;
  request.input_images.push_back(zelto_util::base64::encode(*bytes));
  bytes->clear();
  bytes->shrink_to_fit();

  auto client = build_client("edit");
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  const Destination destination{opts.out, opts.out_dir};
  // Nothing is paid for that could not be saved.
  if (auto writable = check_writable(destination); !writable) {
    co_return tl::make_unexpected(writable.error());
  }
  // Given up, so its Base64 text becomes part of the body without a copy.
  auto answer = co_await client->edit_image(std::move(request));
  if (!answer) {
    co_return tl::make_unexpected(sdk_err(answer.error()));
  }
  std::vector<MediaItem> items;
  for (const auto& image : answer->images) {
    items.push_back({image.base64, image.format});
  }
  if (auto counted = check_media_count(items.size(), std::nullopt); !counted) {
    co_return tl::make_unexpected(counted.error());
  }
  const Provenance provenance{
      .prompt = *opts.instruction,
      .kind = "edit",
      .model = answer->model.empty() ? std::string_view(model) : std::string_view(answer->model),
      .request_id = answer->request_id,
      .source = *opts.file,
  };
  auto saved = save_all(provenance.kind, items, provenance, destination);
  if (!saved) {
    co_return tl::make_unexpected(saved.error());
  }
  report_with_previews(*saved, {.asked = opts.preview, .json = opts.json});
  co_return Outcome{};
}

}  // namespace oru
