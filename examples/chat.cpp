// Asks the gateway one question and prints the answer.
//   ORU_API_KEY=… [ORU_BASE_URL=…] chat "question"
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>
#include <keltram_sdk/chat.hpp>
#include <keltram_sdk/client.hpp>

#include "gateway.hpp"

namespace asio = boost::asio;

asio::awaitable<int> ask(keltram_sdk::Client client, std::string question) {
  keltram_sdk::ChatRequest request;
  request.model = "claude-sonnet-5";
  request.messages.push_back(keltram_sdk::ChatMessage::user(std::move(question)));

  auto answer = co_await client.chat(std::move(request));
  if (!answer) {
    // Every error reads as one line beginning "oru: ".
    std::fprintf(stderr, "%s\n", keltram_sdk::to_string(answer.error()).c_str());
    co_return 1;
  }
  std::printf("%s\n", answer->text().c_str());
  std::fprintf(stderr, "model %s, request %s, %lld ticks\n", answer->model.c_str(), answer->request_id.c_str(),
               static_cast<long long>(answer->cost_ticks));
  co_return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chat \"question\"\n");
    return 2;
  }
  auto client = client_from_environment();
  if (!client) {
    return 2;
  }
  // The program's own loop: the client runs on whatever executor awaits it.
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, ask(*client, argv[1]), [&](std::exception_ptr failure, int result) {
    if (failure) {
      std::rethrow_exception(failure);
    }
    status = result;
  });
  io.run();
  return status;
}
