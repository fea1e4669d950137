// The directory of the running executable, from /proc/self/exe.
#include "common/settings_directory.h"

#include <unistd.h>

#include <string>

namespace kelvane {

std::string settingsDirectoryOf(std::string_view executablePath) {
  const std::size_t slash = executablePath.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(executablePath.substr(0, slash + 1));
}

std::string runningExecutablePath() {
  // readlink does not say how long the target is; grow until it fits with a byte to spare.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string settingsDirectory() { return settingsDirectoryOf(runningExecutablePath()); }

}  // namespace kelvane
