#include "remote/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <zelto_util/byte_size.hpp>

#include "interrupt.hpp"
#include "output.hpp"

namespace oru::progress {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Slow enough not to flicker or flood a remote terminal; the first frame waits
// as long, so a quick answer draws nothing at all.
constexpr std::chrono::milliseconds FRAME_INTERVAL{250};

unsigned terminal_columns() {
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The line on standard error's terminal. In this program calls, libcurl
// callbacks and the timer all run on the one thread that drives the command's
// runtime; the library makes no such promise to an observer, so one mutex
// orders them anyway, and every write to standard error while a call is in
// flight happens under it.
class TerminalLine final : public keltram_sdk::Observer, public std::enable_shared_from_this<TerminalLine> {
 public:
  explicit TerminalLine(std::string_view subject) : subject_(subject) {}

  void started(std::string_view, const asio::any_io_executor& executor) override {
    std::lock_guard lock(mutex_);
    if (calls_++ > 0) {
      return;  // overlapping calls share one line
    }
    since_ = Clock::now();
    bytes_ = 0;
    total_.reset();
    timer_.emplace(executor);
    arm();
  }

  void received(std::uint64_t bytes, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    total_ = total;
  }

  // The next frame redraws the line below the diagnostic.
  void diagnostic(const std::function<void()>& write) override {
    std::lock_guard lock(mutex_);
    erase();
    write();
  }

  void finished() override {
    std::lock_guard lock(mutex_);
    if (calls_ == 0 || --calls_ > 0) {
      return;
    }
    erase();
    // Cancels the pending wait; its handler then finds a newer generation.
    timer_.reset();
    ++generation_;
  }

 private:
  void arm() {
    timer_->expires_after(FRAME_INTERVAL);
    timer_->async_wait([self = shared_from_this(), generation = generation_](boost::system::error_code ec) {
      if (!ec) {
        self->tick(generation);
      }
    });
  }

  void tick(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !timer_) {
      return;  // the call ended while this frame was on its way
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since_);
    // Told first: a signal in the middle of the write still erases what got out.
    interrupt::set_line_drawn(true);
    output::print_error(
        fmt::format("{}{}", output::ERASE_LINE, frame_text(subject_, elapsed, bytes_, total_, terminal_columns())));
    drawn_ = true;
    arm();
  }

  void erase() {
    if (drawn_) {
      output::print_error(output::ERASE_LINE);
      interrupt::set_line_drawn(false);
      drawn_ = false;
    }
  }

  std::mutex mutex_;
  std::optional<asio::steady_timer> timer_;  // engaged while a call is in flight
  std::uint64_t generation_ = 0;             // one per run of the timer
  int calls_ = 0;
  std::string subject_;
  Clock::time_point since_{};
  std::uint64_t bytes_ = 0;
  std::optional<std::uint64_t> total_;
  bool drawn_ = false;  // a frame is on the screen
};

}  // namespace

std::shared_ptr<keltram_sdk::Observer> on_terminal(std::string_view subject) {
  if (::isatty(STDERR_FILENO) == 0) {
    return nullptr;
  }
  // A terminal that cannot move the cursor would show every frame on a line of its own.
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") {
    return nullptr;
  }
  return std::make_shared<TerminalLine>(subject);
}

std::string frame_text(std::string_view subject, std::chrono::milliseconds elapsed, std::uint64_t bytes,
                       std::optional<std::uint64_t> total, unsigned columns) {
  std::string text = fmt::format("{}: {:.1f}s elapsed", subject, static_cast<double>(elapsed.count()) / 1000);
  if (bytes > 0 && total && *total > 0) {
    // Whole percents, rounded down: 100% only once every byte is in.
    const std::uint64_t done = std::min(bytes, *total);
    const auto percent = static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(*total) * 100);
    text += fmt::format(", {} of {} received ({}%)", zelto_util::byte_size_text(bytes),
                        zelto_util::byte_size_text(*total), done == *total ? 100U : std::min(percent, 99U));
  } else if (bytes > 0) {
    text += fmt::format(", {} received", zelto_util::byte_size_text(bytes));
  }
  if (columns > 0 && text.size() >= columns) {
    text.resize(columns - 1);
  }
  return text;
}

}  // namespace oru::progress
