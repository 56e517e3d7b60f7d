#pragma once
// Options of `media edit` and their parser.
#include <optional>
#include <span>
#include <string>

#include "fail.hpp"
#include "options.hpp"

namespace oru {

struct EditOpts {
  static constexpr HelpTopic TOPIC = HelpTopic::Edit;
  std::optional<std::string> file;
  std::optional<std::string> instruction;
  std::optional<std::string> model;
  std::optional<std::string> out;      // the file the edited image is saved as
  std::optional<std::string> out_dir;  // the folder the edited images go to
  bool json = false;
  std::optional<std::string> preview;          // the --preview word, checked
  std::optional<std::string> idempotency_key;  // the job's name; absent: a fresh key
  bool operator==(const EditOpts&) const = default;
};

// Left to right; a single "-" does not make a flag, so "-x.png" is a file.
Result<EditOpts> parse_edit_opts(std::span<const std::string> args);

}  // namespace oru
