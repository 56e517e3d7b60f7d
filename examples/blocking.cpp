// Asks one question and makes one image with the blocking calls: no event
// loop of the program's own, each call returns when its answer is in.
//   ORU_API_KEY=… [ORU_BASE_URL=…] blocking "prompt" out.png
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <keltram_sdk/blocking.hpp>
#include <keltram_sdk/payload.hpp>

#include "gateway.hpp"

// Exit status 2 means wrong usage or no usable client, 1 a failed request or file, 0 success.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: blocking \"prompt\" out.png\n");
    return 2;
  }
  auto client = client_from_environment();
  if (!client) {
    return 2;
  }

  keltram_sdk::ChatRequest question;
  question.model = "claude-sonnet-5";
  // The same prompt serves as chat question and as image description.
  question.messages.push_back(keltram_sdk::ChatMessage::user(argv[1]));
  auto answer = keltram_sdk::blocking::chat(*client, std::move(question));
  if (!answer) {
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(answer.error()).c_str());
    return 1;
  }
  std::printf("%s\n", answer->text().c_str());

  keltram_sdk::ImageRequest picture;
  picture.model = "grok-imagine-image";
  picture.prompt = argv[1];
  picture.count = 1;
  auto images = keltram_sdk::blocking::generate_image(*client, std::move(picture));
  if (!images) {
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(images.error()).c_str());
    return 1;
  }
  // A successful answer may still hold no image, and front() on an empty list is undefined.
  if (images->images.empty()) {
    std::fprintf(stderr, "the gateway sent no image\n");
    return 1;
  }
  // O_TRUNC empties an existing file, so it is opened after the image has arrived; a failed
  // request leaves the old file alone.
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  auto written = keltram_sdk::write_base64(images->images.front().base64.text(), fd);
  // Closed before either result is checked, so the descriptor is released on both paths; a delayed
  // write error may surface here.
  const int closed = ::close(fd);
  if (!written || closed != 0) {
    // errno belongs to close, so it is used when the write itself succeeded.
    std::fprintf(stderr, "%s: %s\n", argv[2],
                 written ? std::strerror(errno) : keltram_sdk::to_string(written.error()).c_str());
    return 1;
  }
  std::printf("%s: %llu bytes\n", argv[2], static_cast<unsigned long long>(*written));
  return 0;
}
