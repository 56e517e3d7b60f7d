#include "harness.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace oru_test {

Sandbox::Sandbox() {
  mkdir(home().c_str(), 0755);
  mkdir(bin().c_str(), 0755);
  env_["HOME"] = home();
  env_["PATH"] = bin();
  env_["LANG"] = "C.UTF-8";
}

void Sandbox::set_env(const std::string& name, const std::string& value) { env_[name] = value; }

void Sandbox::unset_env(const std::string& name) { env_.erase(name); }

void Sandbox::set_key(const std::string& key) {
  env_["ORU_API_KEY"] = key;
  add_secret(key);
}

void Sandbox::set_secrets_script(const std::string& body) {
  testing_support::write_file(bin() + "/secrets", "#!/bin/sh\n" + body + "\n", 0755);
}

testing_support::ProcessResult Sandbox::run_watched(const std::vector<std::string>& args,
                                                    std::function<void(int pid, const std::string& err)> on_event,
                                                    int watch_fd) {
  testing_support::ProcessSpec spec;
  spec.argv.push_back(program_);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env_;
  spec.cwd = root();
  spec.stderr_terminal = stderr_terminal_;
  spec.stdout_terminal = stdout_terminal_;
  spec.rows = size_.rows;
  spec.columns = size_.columns;
  spec.width_pixels = size_.width_pixels;
  spec.height_pixels = size_.height_pixels;
  spec.on_event = std::move(on_event);
  spec.watch_fd = watch_fd;
  auto r = testing_support::run_process(spec);
  EXPECT_FALSE(r.timed_out) << "zelto-oru did not finish";
  return r;
}

RunResult Sandbox::run(const std::vector<std::string>& args, Stdin stdin_kind, const std::string& input) {
  testing_support::ProcessSpec spec;
  spec.argv.push_back(program_);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env_;
  spec.stdin_kind = stdin_kind;
  spec.stdin_bytes = input;
  spec.cwd = root();
  spec.stderr_terminal = stderr_terminal_;
  spec.stdout_terminal = stdout_terminal_;
  spec.open_files_limit = open_files_limit_;
  spec.rows = size_.rows;
  spec.columns = size_.columns;
  spec.width_pixels = size_.width_pixels;
  spec.height_pixels = size_.height_pixels;
  const auto r = testing_support::run_process(spec);
  EXPECT_FALSE(r.timed_out) << "zelto-oru did not finish";
  EXPECT_EQ(r.signal, 0) << "zelto-oru died by a signal";
  for (const std::string& secret : secrets_) {
    if (secret.size() >= 16) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "the key leaked to stdout";
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "the key leaked to stderr";
    }
  }
  return RunResult{r.status, r.out, r.err, r.max_rss_kib};
}

std::string expected_help() {
  return "zelto-oru — AI content — media new/edit/ask, gallery, chat\n"
         "  media new \"prompt\" --kind image|video|music|speech [--model M] [--json]\n"
         "    image opts: --size WxH --quality low|medium|high --format png|jpeg|webp --count N\n"
         "                --transparent (alpha cutout, implies png) --style vivid|natural\n"
         "  media edit <file> \"instruction\" [--model M] [--json]   # image edit, auto-routed\n"
         "  media ask <file> \"question\" [--model M]                # text/code files\n"
         "  media routes                                           # print the routing table\n"
         "  chat \"prompt\" [--model M]                              # single-shot chat (stdin ok)\n"
         "  gallery [--json]                                       # generated files, newest first\n"
         "  aliases: image|video|music|tts|speech \"prompt\"  ==  media new --kind …\n"
         "  gateway: keltram-sdk → api.keltram.ai (key: ORU_API_KEY or `secrets get ORU_API_KEY`)\n";
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += item + "\n";
  }
  return out;
}

}  // namespace oru_test
