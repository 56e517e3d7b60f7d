#pragma once
// The progress line: while a gateway call is in flight and standard error is a
// terminal, one line there tells what is being made, the seconds elapsed and
// the bytes received (of how many, when the answer says), redrawn a few times a second and erased before anything
// else is written to either stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <keltram_sdk/client.hpp>

namespace oru::progress {

// The observer that draws the line for one client, whose calls make
// `subject` (a kind of media, "edit" or "chat"); null when standard error is
// not a terminal or TERM is "dumb", so that nothing at all is drawn there.
std::shared_ptr<keltram_sdk::Observer> on_terminal(std::string_view subject);

// One frame, e.g. "image: 2.3s elapsed, 1.4 MiB received" (no bytes before any
// arrived), or "image: 2.3s elapsed, 1.4 MiB of 6.0 MiB received (23%)" when the
// answer's `total` length is known; cut to `columns` - 1 bytes when `columns`
// is known (not 0), so the line never wraps and one erase always clears it.
std::string frame_text(std::string_view subject, std::chrono::milliseconds elapsed, std::uint64_t bytes,
                       std::optional<std::uint64_t> total, unsigned columns);

}  // namespace oru::progress
