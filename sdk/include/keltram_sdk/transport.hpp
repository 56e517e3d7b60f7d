#pragma once
// The wire under a client: posts one request and pauses between attempts. The
// built-in kind speaks HTTP through libcurl; tests give one that answers from a script.
#include <keltram_sdk/config.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <keltram_sdk/async.hpp>
#include <keltram_sdk/client.hpp>
#include <tl/expected.hpp>

namespace keltram_sdk {

// May be used by several coroutines at once. Nothing is retried here: each
// `post` sends its request at most once.
class Transport {
 public:
  // A request body, sent as its pieces one after another: a large string
  // inside the JSON (a Base64 image) becomes a piece of its own instead of a copy.
  class Body {
   public:
    Body() = default;
    // A body of this one piece.
    explicit Body(std::string text);

    // Adds `piece` at the end; moved in, a large piece is never copied.
    void append(std::string piece);
    // Adds the Base64 text (standard alphabet, "=" padding) of the first
    // `size` bytes of the file open on `fd`, made a piece at a time while the
    // body is read: the file is read by position (its offset is left alone)
    // and never held whole. The body keeps a duplicate of `fd`; false, with
    // errno set, when it cannot be made.
    bool append_base64_of_file(int fd, std::uint64_t size);
    // Adds the first `size` bytes of the file open on `fd`, UTF-8 text, as
    // the content of a JSON string (quotes not included), escaped exactly as
    // the whole text would be, made a piece at a time while the body is read.
    // The file is read once now, by position, to learn the escaped length and
    // where its pieces begin; the body keeps a duplicate of `fd`. False, with
    // errno set, when it cannot be read (EIO when it is shorter than `size`).
    bool append_json_text_of_file(int fd, std::uint64_t size);
    // The length in bytes.
    std::size_t size() const;
    // Copies the bytes from `offset` on into `out`, as many as fit, and
    // returns how many: 0 from the end on, and short of the end when a file
    // piece can no longer be read. Lets a transport stream the body without joining it.
    std::size_t read(std::size_t offset, std::span<char> out) const;
    // The whole body as one string; for tests and diagnostics.
    std::string text() const;

   private:
    struct FilePiece {
      std::shared_ptr<const int> fd;  // closed with the last copy
      std::uint64_t size = 0;         // the file's bytes; the piece is their Base64 text
    };
    struct TextFilePiece {
      std::shared_ptr<const int> fd;
      // Where each step of the file begins (always on a character) and where its
      // escaped text begins; the last entry marks the ends.
      struct Mark {
        std::uint64_t at = 0;
        std::uint64_t escaped = 0;
      };
      std::shared_ptr<const std::vector<Mark>> marks;
      // As Body::read, from `offset` of this piece's text on.
      std::size_t read(std::uint64_t offset, std::span<char> out) const;
    };
    std::vector<std::variant<std::string, FilePiece, TextFilePiece>> pieces_;
  };

  // An answer body written to an unnamed file as it arrives and read through a
  // private mapping: its pages are the file's, which the kernel can write back
  // and take back, so a body of any size weighs little on memory.
  class SpooledBody {
   public:
    // An unnamed file in `folder` (O_TMPFILE, or a name removed at once where
    // the file system has none); the errno when none can be made.
    static tl::expected<std::unique_ptr<SpooledBody>, int> open(const std::string& folder);
    ~SpooledBody();
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    // Writes `bytes` at the end: 0, or the errno of the write that failed.
    int append(std::string_view bytes);
    // The bytes appended so far.
    std::uint64_t size() const { return size_; }
    // Maps what was appended, with at least 64 zero bytes readable past its end
    // (the JSON reader's padding), and closes the file: 0, or the errno.
    int map();
    // After map(): the bytes, writable in place (a write copies that page;
    // the file never changes). Valid while this object lives.
    char* data() const { return data_; }
    std::string_view text() const { return {data_, size_}; }

   private:
    explicit SpooledBody(int fd) : fd_(fd) {}
    int flush();
    int fd_ = -1;
    std::string pending_;  // appended, not yet written: a write per MiB, not per network read
    std::uint64_t size_ = 0;
    char* data_ = nullptr;
    std::size_t mapped_ = 0;
  };

  struct Request {
    std::string url;
    Headers headers;  // every header to send, in order
    std::shared_ptr<const Body> body;
    bool fresh_connection = false;  // open a new connection rather than reuse one
    Observer* observer = nullptr;   // told how much of the answer body has arrived; may be null
    // Not empty: the folder where a 2xx answer's body may be spooled
    // (SpooledBody) instead of held in memory; a transport may ignore it.
    std::string spool_folder;
  };

  // An answer whose status line and headers arrived.
  struct Response {
    std::uint16_t status = 0;
    Headers headers;                        // as received; values without surrounding blanks
    std::shared_ptr<std::string> body;      // the whole body; a null one fails the call as an Http error
    std::optional<Error::Http> body_error;  // why the body could not be read in full (`body` is then empty)
    std::shared_ptr<SpooledBody> spooled;   // set instead of `body` (then empty) when the body was spooled, mapped
  };

  virtual ~Transport() = default;

  // Performs one POST on the calling coroutine's executor; fails when no
  // answer arrived or the answer was refused.
  virtual asio::awaitable<tl::expected<Response, Error::Http>> post(Request request) = 0;

  // Resumes the calling coroutine after `duration`.
  virtual asio::awaitable<void> pause(std::chrono::milliseconds duration) = 0;
};

}  // namespace keltram_sdk
