// Generates one image and writes it to a file.
//   ORU_API_KEY=… [ORU_BASE_URL=…] image "prompt" out.png
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/image.hpp>
#include <keltram_sdk/payload.hpp>

#include "gateway.hpp"

namespace asio = boost::asio;

// The arguments are taken by value so that the coroutine frame owns them across the suspension;
// references could dangle by the time it resumes.
asio::awaitable<int> generate(keltram_sdk::Client client, std::string prompt, std::string path) {
  keltram_sdk::ImageRequest request;
  request.model = "grok-imagine-image";
  request.prompt = std::move(prompt);
  request.count = 1;

  auto answer = co_await client.generate_image(std::move(request));
  if (!answer) {
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(answer.error()).c_str());
    co_return 1;
  }
  // An answer without images is not an error to the client, so it is caught here before front().
  if (answer->images.empty()) {
    std::fprintf(stderr, "the gateway sent no image\n");
    co_return 1;
  }
  // The payload keeps the answer's body alive: a copy of it outlives `answer`.
  const keltram_sdk::GeneratedImage image = answer->images.front();
  // Opening truncates the file, so it waits until there is an image to write. A failure later on
  // leaves a partial file behind.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    co_return 1;
  }
  // Decoded piece by piece straight into the file: the image is never whole in memory twice.
  auto written = keltram_sdk::write_base64(image.base64.text(), fd);
  // The close result counts as part of the write, since some file systems report a full disk only
  // then.
  const int closed = ::close(fd);
  if (!written || closed != 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(),
                 written ? std::strerror(errno) : keltram_sdk::to_string(written.error()).c_str());
    co_return 1;
  }
  std::printf("%s: %llu bytes (%s), request %s, %lld ticks\n", path.c_str(), static_cast<unsigned long long>(*written),
              image.format.c_str(), answer->request_id.c_str(), static_cast<long long>(answer->cost_ticks));
  co_return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: image \"prompt\" out.png\n");
    return 2;
  }
  auto client = client_from_environment();
  if (!client) {
    return 2;
  }
  asio::io_context io;
  // Stays 1 unless the coroutine finishes and hands over its own result.
  int status = 1;
  asio::co_spawn(io, generate(*client, argv[1], argv[2]), [&](std::exception_ptr failure, int result) {
    if (failure) {
      // An exception rethrown here leaves io.run() and then main, which ends the program.
      std::rethrow_exception(failure);
    }
    status = result;
  });
  // Runs the coroutine on this thread and returns once no work is left, so status is final
  // afterwards.
  io.run();
  return status;
}
