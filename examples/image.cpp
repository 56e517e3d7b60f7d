// Generates one image and writes it to a file.
//   ORU_API_KEY=… [ORU_BASE_URL=…] image "prompt" out.png
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <keltram_sdk/client.hpp>
#include <keltram_sdk/image.hpp>

#include "gateway.hpp"

namespace asio = boost::asio;

// Standard Base64 with padding; nullopt on anything else.
std::optional<std::string> from_base64(std::string_view text) {
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned quad = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        quad <<= 6;
        continue;
      }
      const auto v = ALPHABET.find(c);
      if (v == std::string_view::npos || pad > 0) {
        return std::nullopt;
      }
      quad = quad << 6 | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>(quad >> 16));
    if (pad < 2) {
      out.push_back(static_cast<char>(quad >> 8 & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(quad & 0xFF));
    }
  }
  return out;
}

asio::awaitable<int> generate(keltram_sdk::Client client, std::string prompt, std::string path) {
  keltram_sdk::ImageRequest request;
  request.model = "grok-imagine-image";
  request.prompt = std::move(prompt);
  request.count = 1;

  auto answer = co_await client.generate_image(request);
  if (!answer) {
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(answer.error()).c_str());
    co_return 1;
  }
  if (answer->images.empty()) {
    std::fprintf(stderr, "the gateway sent no image\n");
    co_return 1;
  }
  // The view stays valid while `answer` (its storage) lives.
  auto bytes = from_base64(answer->images.front().base64);
  if (!bytes) {
    std::fprintf(stderr, "the image is not valid Base64\n");
    co_return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    co_return 1;
  }
  std::printf("%s: %zu bytes (%s), request %s, %lld ticks\n", path.c_str(), bytes->size(),
              answer->images.front().format.c_str(), answer->request_id.c_str(),
              static_cast<long long>(answer->cost_ticks));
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
  int status = 1;
  asio::co_spawn(io, generate(*client, argv[1], argv[2]), [&](std::exception_ptr failure, int result) {
    if (failure) {
      std::rethrow_exception(failure);
    }
    status = result;
  });
  io.run();
  return status;
}
