// The bound on the settings files: how much of config.ini, ttls.ini or a --ttls file is read, and
// where the part read of a longer file ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/posix_file.h"

namespace kelvane {

// What of a settings file was read.
struct SettingsText {
  std::string text;
  // The file held more than kSettingsFileBytes: text is only its whole lines within
  // kSettingsFileBytes - kSettingsFileRoom.
  bool cut = false;
};

// Reads fd from where it stands: all of it when it holds at most kSettingsFileBytes, else (cut) its
// whole lines within kSettingsFileBytes - kSettingsFileRoom, so that the settings written back into
// that part still fit within the bound. Reads at most kSettingsFileBytes + 1 bytes, however long the
// file or the stream. On a failure out.text holds what was read before it.
IoResult readSettingsText(int fd, SettingsText& out);

// The whole lines of text within keep bytes: text up to its last line break (CR, LF or NUL) that
// stands before keep, with the LF after such a CR when text holds it; empty when no line ends there.
std::string_view wholeLinesWithin(std::string_view text, std::size_t keep) noexcept;

// Whether the file at path holds more than kSettingsFileBytes, so that its reads are cut (false when
// it cannot be looked at).
bool settingsFileCut(const std::string& path) noexcept;

}  // namespace kelvane
