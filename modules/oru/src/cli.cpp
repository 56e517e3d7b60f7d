/*
 * Fills a fixed help layout with the description and the host of the SDK's default gateway, so
 * neither is written out a second time in the text.
 */
#include "cli.hpp"

#include <fmt/format.h>
#include <keltram_sdk/base_url.hpp>

namespace oru {

namespace {

std::string_view host_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  return scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
}

}  // namespace

std::string help_text() {
  // The two {} are filled in order, so the arguments at the end must keep that order; a literal
  // brace added to the text has to be doubled.
  return fmt::format(
      "zelto-oru — {}\n"
      "  media new \"prompt\" --kind image|video|music|speech [--model M] [--json]\n"
      "    image opts: --size WxH --quality low|medium|high --format png|jpeg|webp --count N\n"
      "                --transparent (alpha cutout, implies png) --style vivid|natural\n"
      "  media edit <file> \"instruction\" [--model M] [--json]   # image edit, auto-routed\n"
      "  media ask <file> \"question\" [--model M]                # text/code files\n"
      "  media routes                                           # print the routing table\n"
      "  chat \"prompt\" [--model M]                              # single-shot chat (stdin ok)\n"
      "  gallery [--json]                                       # generated files, newest first\n"
      "  aliases: image|video|music|tts|speech \"prompt\"  ==  media new --kind …\n"
      "  gateway: keltram-sdk → {} (key: ORU_API_KEY or `secrets get ORU_API_KEY`)\n",
      DESCRIPTION, host_of(keltram_sdk::DEFAULT_BASE_URL));
}

}  // namespace oru
