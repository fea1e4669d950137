// The directory of the running executable, from /proc/self/exe, or the user's own.
#include "common/settings_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::string userSettingsDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kelvane/";
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
    home = value;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.config/kelvane/";
}

namespace {

// Makes dir and the missing directories above it; the user's settings are the user's alone.
void makeDirectories(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string settingsDirectoryFor(const std::string& executableDirectory) {
  // AT_EACCESS checks as the file-system user, the one the settings files will be written as.
  const char* dir = executableDirectory.empty() ? "." : executableDirectory.c_str();
  if (::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0) return executableDirectory;
  const std::string user = userSettingsDirectory();
  if (user.empty()) return executableDirectory;
  makeDirectories(user);
  return user;
}

std::string settingsDirectory() { return settingsDirectoryFor(settingsDirectoryOf(runningExecutablePath())); }

}  // namespace kelvane
