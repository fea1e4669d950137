// The one exception type of the core: its text is shown to the user as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

// An error that escapes to the user. what() is the system's own message text, already formatted
// (for example "Cannot open file /tmp/x.log"); the window adds the final "." by its own rule.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace kelvane
