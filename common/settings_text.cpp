// The bound on the settings files: bounded reads, and the cut at a line break.
#include "common/settings_text.h"

#include <sys/stat.h>

#include <cstdint>

#include "common/tunables.h"

namespace kelvane {

IoResult readSettingsText(int fd, SettingsText& out) {
  out.text.clear();
  out.cut = false;
  // One byte more than the bound tells a file of exactly the bound from a longer one.
  constexpr std::size_t kMost = kSettingsFileBytes + 1;
  out.text.resize(kMost);
  IoResult total;
  while (total.bytes < kMost) {
    const IoResult got = readSome(fd, out.text.data() + total.bytes, kMost - total.bytes);
    total.bytes += got.bytes;
    if (!got.ok()) {
      total.error = got.error;
      break;
    }
    if (got.bytes == 0) break;
  }
  out.text.resize(total.bytes);
  if (total.ok() && total.bytes > kSettingsFileBytes) {
    out.cut = true;
    out.text.resize(wholeLinesWithin(out.text, kSettingsFileBytes - kSettingsFileRoom).size());
  }
  return total;
}

std::string_view wholeLinesWithin(std::string_view text, std::size_t keep) noexcept {
  const std::size_t within = keep < text.size() ? keep : text.size();
  const std::size_t last = text.substr(0, within).find_last_of(std::string_view("\r\n\0", 3));
  if (last == std::string_view::npos) return {};
  const std::size_t end = text[last] == '\r' && last + 1 < text.size() && text[last + 1] == '\n' ? last + 2 : last + 1;
  return text.substr(0, end);
}

bool settingsFileCut(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kSettingsFileBytes;
}

}  // namespace kelvane
