/*
 * Builds the page by appending to the caller's string in document order: the constructor writes
 * the head and opens the list, card adds one item, and end closes what the constructor opened. For
 * an item, the file name's extension is looked up in a table, which picks the markup and with it
 * whether the file is linked. Outside text goes in by one of two ways: append_shown for what is
 * read, append_encoded for what is part of a URL. The count given at construction chooses between
 * the list and the empty notice, so it must agree with the cards that follow.
 */
#include "gallery_page.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>
#include <zelto_util/byte_size.hpp>
#include <zelto_util/terminal_text.hpp>
#include <zelto_util/utc_time.hpp>

namespace oru {

namespace {

// A drawing (svg) may hold script: shown through <img>, where none runs, and
// never linked; an active document (a page, xml, ...) is never linked at all.
enum class Kind { Image, Drawing, Video, Audio, ActiveDocument, Other };

// Pairs an extension, without its dot, with the way such a file is shown. An extension needs one
// row only, since kind_of stops at the first match.
struct KindRule {
  std::string_view ext;
  Kind kind;
};

// What a browser plays or shows in place; anything else is a plain link.
constexpr std::array KIND_RULES{
    KindRule{"png", Kind::Image},
    KindRule{"jpg", Kind::Image},
    KindRule{"jpeg", Kind::Image},
    KindRule{"gif", Kind::Image},
    KindRule{"webp", Kind::Image},
    KindRule{"avif", Kind::Image},
    KindRule{"bmp", Kind::Image},
    KindRule{"svg", Kind::Drawing},
    KindRule{"mp4", Kind::Video},
    KindRule{"m4v", Kind::Video},
    KindRule{"webm", Kind::Video},
    KindRule{"mov", Kind::Video},
    KindRule{"ogv", Kind::Video},
    KindRule{"mp3", Kind::Audio},
    KindRule{"wav", Kind::Audio},
    KindRule{"ogg", Kind::Audio},
    KindRule{"oga", Kind::Audio},
    KindRule{"opus", Kind::Audio},
    KindRule{"flac", Kind::Audio},
    KindRule{"m4a", Kind::Audio},
    KindRule{"aac", Kind::Audio},
    KindRule{"svgz", Kind::Drawing},
    // What a browser opens as a document that can run script, from a file:// link.
    KindRule{"html", Kind::ActiveDocument},
    KindRule{"htm", Kind::ActiveDocument},
    KindRule{"xhtml", Kind::ActiveDocument},
    KindRule{"xht", Kind::ActiveDocument},
    KindRule{"shtml", Kind::ActiveDocument},
    KindRule{"xml", Kind::ActiveDocument},
    KindRule{"xsl", Kind::ActiveDocument},
    KindRule{"xslt", Kind::ActiveDocument},
    KindRule{"mht", Kind::ActiveDocument},
    KindRule{"mhtml", Kind::ActiveDocument},
    KindRule{"pdf", Kind::ActiveDocument},
    KindRule{"js", Kind::ActiveDocument},
    KindRule{"mjs", Kind::ActiveDocument},
    KindRule{"hta", Kind::ActiveDocument},
};

// Scripts are refused outright; pictures and sound come from local files only.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'none'; img-src file:; media-src file:; style-src 'unsafe-inline'; "
    "base-uri 'none'; form-action 'none'";

// Given to fmt as an argument and not as part of the format string, so the CSS braces need no
// doubling. The prompt rules go with append_card's markup: a closed details.prompt clamps its
// summary to four lines, and the open one drops the clamp.
constexpr std::string_view STYLE =
    ":root{color-scheme:light dark;--bg:#f6f6f4;--fg:#1c1c1e;--muted:#66666b;--card:#fff;--line:#dcdcd8}\n"
    "@media (prefers-color-scheme:dark){:root{--bg:#111113;--fg:#ececef;--muted:#a0a0a8;--card:#1d1d20;"
    "--line:#34343a}}\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;padding:1rem;background:var(--bg);color:var(--fg);font:15px/1.4 system-ui,sans-serif}\n"
    "h1{margin:0;font-size:1.4rem}\n"
    "header p{margin:.2rem 0 1rem;color:var(--muted);overflow-wrap:anywhere}\n"
    "ul{list-style:none;margin:0;padding:0;display:grid;gap:1rem;"
    "grid-template-columns:repeat(auto-fill,minmax(min(100%,13rem),1fr))}\n"
    "li{background:var(--card);border:1px solid var(--line);border-radius:8px;overflow:hidden}\n"
    "img,video,.sound,.other{display:block;width:100%;aspect-ratio:1;object-fit:cover;background:var(--line)}\n"
    "video{object-fit:contain;background:#000}\n"
    ".sound{display:flex;align-items:center;padding:.5rem}\n"
    "audio{width:100%}\n"
    ".other{display:flex;align-items:center;justify-content:center;font-size:1.6rem;color:var(--muted);"
    "text-decoration:none;overflow-wrap:anywhere}\n"
    ".name{display:block;padding:.5rem .75rem 0;color:inherit;overflow-wrap:anywhere}\n"
    ".prompt{margin:.25rem 0 0;padding:0 .75rem;overflow-wrap:anywhere}\n"
    "details.prompt>summary{display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:4;overflow:hidden;"
    "cursor:pointer}\n"
    "details.prompt[open]>summary{display:block}\n"
    ".meta{margin:0;padding:0 .75rem .6rem;color:var(--muted);font-size:.85rem}\n"
    ".empty{color:var(--muted)}\n";

// About four lines of a card at its narrowest.
constexpr std::size_t LONG_PROMPT = 120;

// An empty result means that the character stands for itself. Both quote marks are covered because
// the escaped text also lands inside attributes such as alt="...".
std::string_view entity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// The same text in element content and in quoted attribute values.
void append_html(std::string& out, std::string_view text) {
  // Start of the run not yet copied. For "a<b" the loop meets "<" at 1, appends "a" and "&lt;" and
  // moves this to 2; the tail "b" is appended after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement = entity(text[i]);
    if (replacement.empty()) {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(replacement);
    plain = i + 1;
  }
  // If the last character was replaced, plain equals the size, for which substr gives an empty
  // view and does not throw.
  out.append(text.substr(plain));
}

// Control characters and bytes that are not UTF-8 shown as "\xNN", as on a
// terminal, then escaped for HTML.
void append_shown(std::string& out, std::string_view bytes) { append_html(out, zelto_util::terminal_safe(bytes)); }

// Plain ASCII ranges, so the answer does not vary with the locale as isalnum's can; bytes from
// 0x80 up are never unreserved.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works on bytes, so a name that is not UTF-8 still gets a URL: a space becomes %20, the bytes C3
// A9 become %C3%A9. "%" is encoded too, so "a%20b" turns into "a%2520b" and is not mistaken for "a
// b". The result holds no character that HTML treats specially, which is why append_card puts it
// into attributes without append_html.
void append_encoded(std::string& out, std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and its shifted
    // value would index outside HEX.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
}

// Only the part after the last dot counts: "a.tar.gz" gives "gz". A name with no dot, with its
// only dot in front (".profile") or ending in a dot gives an empty view, which matches no rule.
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

// The four-iterator form of std::equal also compares lengths, so "jp" does not match "jpg".
bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

Kind kind_of(std::string_view name) {
  const std::string_view ext = extension(name);
  for (const KindRule& rule : KIND_RULES) {
    if (same_ascii_ignoring_case(ext, rule.ext)) {
      return rule.kind;
    }
  }
  return Kind::Other;
}

// Expects folder_url already encoded and without a trailing slash, as the constructor leaves it.
// The switch has no default: a new Kind needs its own case, or its cards come out with a name but
// no preview.
void append_card(std::string& out, std::string_view folder_url, const PageEntry& entry) {
  std::string url(folder_url);
  url += '/';
  append_encoded(url, entry.name);
  std::string shown;
  append_shown(shown, entry.name);

  out += "<li>";
  const Kind kind = kind_of(entry.name);
  switch (kind) {
    case Kind::Drawing:
      fmt::format_to(std::back_inserter(out), R"(<img src="{}" alt="{}" loading="lazy">)", url, shown);
      break;
    // Reached only through a table row, and none has an empty extension, so the "file" fallback of
    // Kind::Other is not needed here.
    case Kind::ActiveDocument: {
      std::string ext;
      append_shown(ext, extension(entry.name));
      fmt::format_to(std::back_inserter(out), R"(<span class="other">{}</span>)", ext);
      break;
    }
    case Kind::Image:
      fmt::format_to(std::back_inserter(out), R"(<a href="{0}"><img src="{0}" alt="{1}" loading="lazy"></a>)", url,
                     shown);
      break;
    case Kind::Video:
      fmt::format_to(std::back_inserter(out), R"(<video src="{}" controls preload="metadata"></video>)", url);
      break;
    case Kind::Audio:
      fmt::format_to(std::back_inserter(out),
                     R"(<div class="sound"><audio src="{}" controls preload="metadata"></audio></div>)", url);
      break;
    // The extension can be any bytes here, so it is escaped like a name; with none, the tile reads
    // "file".
    case Kind::Other: {
      std::string ext;
      append_shown(ext, extension(entry.name));
      fmt::format_to(std::back_inserter(out), R"(<a class="other" href="{}">{}</a>)", url, ext.empty() ? "file" : ext);
      break;
    }
  }
  // Has to agree with the switch above: a kind left unlinked there must be listed here as well, or
  // its name would still link to the file.
  if (kind == Kind::Drawing || kind == Kind::ActiveDocument) {
    fmt::format_to(std::back_inserter(out), R"(<span class="name">{}</span>)", shown);
  } else {
    fmt::format_to(std::back_inserter(out), R"(<a class="name" href="{}">{}</a>)", url, shown);
  }
  // Counted in bytes before escaping: a prompt of exactly 120 bytes still gets the plain
  // paragraph, and one in a multi-byte script passes the limit after fewer characters.
  if (entry.prompt.size() > LONG_PROMPT) {
    // Clamped to a few lines so that one card does not stretch its row; a
    // click on it shows the rest, with no script.
    out += R"(<details class="prompt"><summary>)";
    append_shown(out, entry.prompt);
    out += "</summary></details>";
  } else if (!entry.prompt.empty()) {
    out += R"(<p class="prompt">)";
    append_shown(out, entry.prompt);
    out += "</p>";
  }
  out += R"(<p class="meta">)";
  if (!entry.kind.empty()) {
    out += R"(<span class="kind">)";
    append_shown(out, entry.kind);
    out += "</span> · ";
  }
  out += zelto_util::byte_size_text(entry.size);
  out += R"( · <time datetime=")";
  // The same second is written twice, with "T" and a closing "Z" for the datetime attribute and
  // with a space for the reader; the nanoseconds are dropped.
  zelto_util::append_utc(out, entry.modified.tv_sec, 'T');
  out += R"(Z">)";
  zelto_util::append_utc(out, entry.modified.tv_sec, ' ');
  out += " UTC</time></p></li>\n";
}

}  // namespace

std::string file_url(std::string_view path) {
  std::string url = "file://";
  append_encoded(url, path);
  return url;
}

// Keeps a reference to out, so the string must outlive the page object.
GalleryPage::GalleryPage(std::string& out, const PageFolder& folder, std::size_t count)
    : out_(out), folder_url_(file_url(folder.path)), count_(count) {
  while (folder_url_.size() > 7 && folder_url_.back() == '/') {
    folder_url_.pop_back();
  }
  std::string shown_folder;
  append_shown(shown_folder, folder.path);
  const std::string counted = fmt::format("{} {}", count, count == 1 ? "file" : "files");
  fmt::format_to(std::back_inserter(out_),
                 "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
                 "<meta name=\"referrer\" content=\"no-referrer\">\n"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                 "<title>Gallery: {}</title>\n<style>\n{}</style>\n</head>\n<body>\n"
                 "<header><h1>Gallery</h1><p>{} · {}</p></header>\n<main>\n",
                 CONTENT_SECURITY_POLICY, counted, STYLE, shown_folder, counted);
  // The list is opened only for a non-zero count; end tests the same count to know whether there
  // is a list to close.
  if (count == 0) {
    out_ += folder.exists ? "<p class=\"empty\">The gallery is empty.</p>\n"
                          : "<p class=\"empty\">The gallery is empty: its folder does not exist yet.</p>\n";
  } else {
    out_ += "<ul>\n";
  }
}

void GalleryPage::card(const PageEntry& entry) { append_card(out_, folder_url_, entry); }

// To be called once, after the last card, since it closes the list, the body and the document.
void GalleryPage::end() { out_ += count_ == 0 ? "</main>\n</body>\n</html>\n" : "</ul>\n</main>\n</body>\n</html>\n"; }

}  // namespace oru
