// Formatting of the system's message texts.
#include "common/messages.h"

namespace kelvane::msg {

// Fills message patterns: formatArgs copies the pattern and has appendTo write the next argument
// at each placeholder. The argument's own kind decides its form, so "%s" and "%d" are
// interchangeable.
void FormatArg::appendTo(std::string& out) const {
  if (kind_ == Kind::kText) {
    out.append(text_);
    return;
  }
  if (kind_ == Kind::kNegative) out.push_back('-');
  out += std::to_string(magnitude_);
}

std::string formatArgs(std::string_view pattern, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(pattern.size() + 64);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign before another character, or at the pattern's end, is copied as it stands.
    const bool placeholder =
        pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd');
    if (placeholder && next != args.end()) {
      (next++)->appendTo(out);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace kelvane::msg
