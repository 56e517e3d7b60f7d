/*
 * Defines the simdjson functions and tables the inline reader needs and passes calls on to a
 * shared library opened with dlopen. The first call to load() or to a forwarded function opens it
 * through library(), and the outcome, good or bad, is kept for the life of the process.
 * open_library() accepts the library only if four functions resolve and both tables match.
 * Otherwise load() returns the reason, parsing is given Unavailable, and UTF-8 is checked by a
 * plain loop.
 */
#include "json_library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <limits>

#include <simdjson.h>

#include "text.hpp"

namespace simdjson::internal {

// The inline reader's tables of the six structural characters and the four
// blanks, which the library would otherwise provide; load() checks that they
// match its own.
// clang-format off
const bool structural_or_whitespace[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Indexed by byte value like the table above, with each entry inverted: index 44, the comma, is 1
// there and 0 here.
const bool structural_or_whitespace_negated[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
// clang-format on

}  // namespace simdjson::internal

namespace keltram_sdk::json_library {

namespace {

using Active = simdjson::internal::atomic_ptr<const simdjson::implementation>;

// Compiled in from the library the headers belong to, so the two always match.
constexpr const char* LIBRARY = KELTRAM_SIMDJSON_SONAME;

// Stands in for the library when it cannot be opened: a parse fails cleanly.
class Unavailable final : public simdjson::implementation {
 public:
  Unavailable() : implementation("unavailable", "the JSON library could not be opened", 0) {}
  // A parser gets its working state from this call, so the error stops a parse before any text is
  // read; the output pointer is left as it was.
  simdjson::error_code create_dom_parser_implementation(
      std::size_t, std::size_t, std::unique_ptr<simdjson::internal::dom_parser_implementation>&) const noexcept final {
    return simdjson::UNSUPPORTED_ARCHITECTURE;
  }
  simdjson::error_code minify(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t&) const noexcept final {
    return simdjson::UNSUPPORTED_ARCHITECTURE;
  }
  bool validate_utf8(const char*, std::size_t) const noexcept final { return false; }
};

// The library's functions that the inline reader calls; all set, or none.
struct Library {
  // Returns a reference to the library's own atomic pointer, so the inline reader and the library
  // share one choice of implementation.
  Active& (*active)() = nullptr;
  bool (*validate_utf8)(const char*, std::size_t) noexcept = nullptr;
  double (*from_chars)(const char*) noexcept = nullptr;
  // The overload of from_chars bounded by an end pointer; its mangled name differs from the other
  // only by the trailing S2_, which repeats the const char* parameter.
  double (*from_chars_until)(const char*, const char*) noexcept = nullptr;
  std::string error;  // empty once open
};

// Casts the symbol's address to the type of the field it fills. Nothing checks that type, so the
// mangled name and the field's signature must be changed together.
template <class Pointer>
bool resolve(void* handle, Pointer& out, const char* name) {
  out = reinterpret_cast<Pointer>(dlsym(handle, name));
  return out != nullptr;
}

bool same_table(void* handle, const char* name, const bool (&ours)[256]) {
  const auto* theirs = static_cast<const bool*>(dlsym(handle, name));
  return theirs != nullptr && std::equal(ours, ours + 256, theirs);
}

Library open_library() {
  Library l;
  // RTLD_NOW binds every function at once, so an unresolved one fails here and not in the middle
  // of a later call. RTLD_LOCAL keeps the library's names out of the global scope; they are looked
  // up through the handle.
  void* handle = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    l.error = std::string("cannot load the JSON library: ") + (reason != nullptr ? reason : LIBRARY);
    return l;
  }
  // Itanium names, fixed by the declarations in the header.
  const bool complete = resolve(handle, l.active, "_ZN8simdjson25get_active_implementationEv") &&
                        resolve(handle, l.validate_utf8, "_ZN8simdjson13validate_utf8EPKcm") &&
                        resolve(handle, l.from_chars, "_ZN8simdjson8internal10from_charsEPKc") &&
                        resolve(handle, l.from_chars_until, "_ZN8simdjson8internal10from_charsEPKcS2_") &&
                        same_table(handle, "_ZN8simdjson8internal24structural_or_whitespaceE",
                                   simdjson::internal::structural_or_whitespace) &&
                        same_table(handle, "_ZN8simdjson8internal32structural_or_whitespace_negatedE",
                                   simdjson::internal::structural_or_whitespace_negated);
  if (!complete) {
    // The chain above stops at the first failure and leaves earlier pointers set: if from_chars is
    // not found, active and validate_utf8 already are. Clearing them all lets callers test just
    // the one pointer they need.
    l = Library{};
    l.error = std::string(LIBRARY) + " does not match the headers this program was built with";
  }
  // The library stays loaded for the life of the process.
  return l;
}

// The static is initialized once even when several threads arrive together, and is read-only
// afterwards. A failed opening is kept too and not tried again.
const Library& library() {
  static const Library loaded = open_library();
  return loaded;
}

// Steps over ASCII one byte at a time and over longer sequences by their length; a negative length
// means ill-formed input. Empty input is valid.
bool validate_utf8_here(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int length = zelto_util::utf8::sequence_length(p, end);
    if (length < 0) {
      return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

tl::expected<void, std::string> load() {
  const Library& l = library();
  if (!l.error.empty()) {
    return tl::make_unexpected(l.error);
  }
  return {};
}

}  // namespace keltram_sdk::json_library

namespace simdjson {

namespace library = keltram_sdk::json_library;

internal::atomic_ptr<const implementation>& get_active_implementation() {
  if (const auto& l = library::library(); l.active != nullptr) {
    return l.active();
  }
  static const library::Unavailable unavailable;
  // Starts out pointing at the object above, so that one must be declared first. Both are static
  // because the caller receives a reference that outlives this call.
  static internal::atomic_ptr<const implementation> none{&unavailable};
  return none;
}

bool validate_utf8(const char* buf, size_t len) noexcept {
  const auto& l = library::library();
  return l.validate_utf8 != nullptr ? l.validate_utf8(buf, len) : library::validate_utf8_here(buf, len);
}

// Without the library no parse gets as far as a number, so the NaN is never read.
double internal::from_chars(const char* first) noexcept {
  const auto& l = library::library();
  return l.from_chars != nullptr ? l.from_chars(first) : std::numeric_limits<double>::quiet_NaN();
}

double internal::from_chars(const char* first, const char* end) noexcept {
  const auto& l = library::library();
  return l.from_chars_until != nullptr ? l.from_chars_until(first, end) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace simdjson
