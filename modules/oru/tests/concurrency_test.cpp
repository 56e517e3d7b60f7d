// Many processes saving into one gallery at the same moment: names taken by
// one are never reused by another, so every reported file holds its own bytes.
#include <dirent.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <testing/raw_server.hpp>
#include <zelto_util/base64.hpp>

#include "harness.hpp"

using oru_test::RunResult;
using oru_test::Sandbox;
using testing_support::RawServer;

TEST(Concurrency, TwentyProcessesSavingAtOnceLoseNothing) {
  constexpr int processes = 20;
  constexpr int images = 10;
  RawServer gateway;
  Sandbox sandbox;
  sandbox.set_key();
  sandbox.set_base_url(gateway.url());
  // Every answer waits until all the requests are in, so the saves start
  // together and many share their millisecond, and so their names.
  gateway.gather(processes);
  std::set<std::string> payloads;
  for (int p = 0; p < processes; ++p) {
    std::string body = R"({"images":[)";
    for (int i = 0; i < images; ++i) {
      const std::string payload = fmt::format("answer {} image {}", p, i);
      payloads.insert(payload);
      body += fmt::format(R"({}{{"base64":"{}","format":"png","index":{}}})", i ? "," : "",
                          zelto_util::base64::encode(payload), i);
    }
    body += "]}";
    gateway.push(
        {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     body.size(), body)});
  }

  std::vector<RunResult> results(processes);
  std::vector<std::thread> threads;
  for (int p = 0; p < processes; ++p) {
    threads.emplace_back([&, p] { results[p] = sandbox.run({"image", "together"}); });
  }
  for (std::thread& t : threads) {
    t.join();
  }

  std::map<std::string, std::string> reported;  // path -> bytes found there
  for (const RunResult& r : results) {
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t start = 0;
    int lines = 0;
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      const std::string path = r.out.substr(start, end - start);
      EXPECT_TRUE(reported.emplace(path, testing_support::read_file(path)).second) << "reported twice: " << path;
      ++lines;
      start = end + 1;
    }
    EXPECT_EQ(lines, images);
  }
  // Every payload is in exactly one reported file, and the folder holds nothing else.
  std::multiset<std::string> found;
  for (const auto& [path, bytes] : reported) {
    found.insert(bytes);
  }
  EXPECT_EQ(found, std::multiset<std::string>(payloads.begin(), payloads.end()));
  std::size_t files = 0;
  if (DIR* dir = ::opendir(sandbox.gallery().c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      files += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    ::closedir(dir);
  }
  EXPECT_EQ(files, payloads.size());
}
