// Formatting of the system's message texts.
#include "common/messages.h"

#include <string>

namespace kelvane::msg {

namespace {

std::string replaceFirstPlaceholder(std::string_view pattern, std::string_view arg) {
  std::string out(pattern);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '%' && (out[i + 1] == 's' || out[i + 1] == 'd')) {
      out.replace(i, 2, arg);
      break;
    }
  }
  return out;
}

}  // namespace

std::string format(std::string_view pattern, std::string_view arg) {
  return replaceFirstPlaceholder(pattern, arg);
}

std::string format(std::string_view pattern, long long number) {
  return replaceFirstPlaceholder(pattern, std::to_string(number));
}

}  // namespace kelvane::msg
