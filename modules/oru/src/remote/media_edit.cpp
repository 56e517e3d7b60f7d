// `media edit`: the file routed and read through one descriptor, sent as one
// image edit, and the edited images saved.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <zelto_core/media/router.hpp>
#include <zelto_util/fd.hpp>
#include <zelto_util/system_error.hpp>

#include "remote/answers.hpp"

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
  // A regular file (the router saw to it), sent as it is read, by position:
  // its size is fixed here, and a file that shrinks while it is sent fails
  // the call rather than sending less.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    co_return tl::make_unexpected(
        runtime(fmt::format("cannot read {}: {}", *opts.file, zelto_util::os_error_text(errno))));
  }
  keltram_sdk::ImageEditRequest request;
  request.model = opts.model ? *opts.model : std::string(EDIT_KIND.default_model);
  request.prompt = *opts.instruction;
  request.input_files.push_back({file.get(), static_cast<std::uint64_t>(st.st_size)});

  const Destination destination{opts.out, opts.out_dir};
  auto client = build_client(EDIT_KIND.subject, spool_folder(destination));
  if (!client) {
    co_return tl::make_unexpected(client.error());
  }
  const SaveAsked asked{.saved_kind = EDIT_KIND.word,
                        .prompt = *opts.instruction,
                        .source = *opts.file,
                        .job = opts.idempotency_key ? std::string_view(*opts.idempotency_key) : std::string_view(),
                        .destination = destination,
                        .json = opts.json,
                        .preview = opts.preview};
  // Nothing is paid for that could not be saved.
  if (auto writable = check_writable(asked.destination); !writable) {
    co_return tl::make_unexpected(writable.error());
  }
  // The file stays open (`file`) until the call is over.
  co_return co_await send_and_save(*client, &keltram_sdk::Client::edit_image, std::move(request), asked);
}

}  // namespace oru
