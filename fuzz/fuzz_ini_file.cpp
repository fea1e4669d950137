// Fuzz target: "config.ini" read and changed one key at a time, over arbitrary file contents. A write
// followed by a read gives the value back, keeps every other line and every other key's value, and
// the file on disk holds exactly the text that the pure write computes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_file.h"
#include "common/integer_text.h"
#include "fuzz/fuzz_check.h"

namespace {

// A section or key name that a line can hold: no '[', ']', '=', ';', '#', no line break, no blank at
// either end.
std::string consumeName(FuzzedDataProvider& provider) {
  static constexpr std::string_view kChars = "aAbBkK019_-.";
  std::string name;
  const std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(1, 4);
  for (std::size_t i = 0; i < length; ++i) {
    name += kChars[provider.ConsumeIntegralInRange<std::size_t>(0, kChars.size() - 1)];
  }
  return name;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What reading back gives for a value written: the first line of it, blanks at both ends dropped, and
// one pair of equal quotes around it dropped.
std::string readBack(std::string_view value) {
  value = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// The lines of a text, without their line ends (LF, with any CRs before it).
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(begin, lf - begin);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    begin = lf + 1;
  }
  return lines;
}

bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t i = 0;
  for (const auto& line : whole) {
    if (i < part.size() && part[i] == line) ++i;
  }
  return i == part.size();
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/kelvane-fuzz-ini-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
    return dir + "/config.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string section = consumeName(provider);
  const std::string key = consumeName(provider);
  const std::string otherSection = provider.ConsumeBool() ? section : consumeName(provider);
  const std::string otherKey = consumeName(provider);
  const std::string value = provider.ConsumeRandomLengthString(40);
  const bool noFile = provider.ConsumeIntegralInRange<int>(0, 15) == 0;
  const std::string text = noFile ? std::string() : provider.ConsumeRemainingBytesAsString();

  // The pure part.
  const std::optional<std::string> before = kelvane::iniValue(text, section, key);
  const std::string written = kelvane::iniWithValue(text, section, key, value);
  FUZZ_CHECK(kelvane::iniValue(written, section, key) == readBack(value));

  const std::vector<std::string> oldLines = linesOf(text), newLines = linesOf(written);
  if (before) {
    // The key's own line changes in place; no other line does.
    FUZZ_CHECK(newLines.size() == oldLines.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < oldLines.size(); ++i) changed += oldLines[i] != newLines[i];
    FUZZ_CHECK(changed <= 1);
  } else {
    // One key line, and a section header when the section was missing, are added.
    FUZZ_CHECK(newLines.size() == oldLines.size() + 1 || newLines.size() == oldLines.size() + 2);
    FUZZ_CHECK(isSubsequence(oldLines, newLines));
  }
  if (!(sameName(otherSection, section) && sameName(otherKey, key))) {
    FUZZ_CHECK(kelvane::iniValue(written, otherSection, otherKey) ==
               kelvane::iniValue(text, otherSection, otherKey));
  }

  // The same through a real file.
  const std::string& path = scratchPath();
  if (noFile) {
    ::unlink(path.c_str());
  } else {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  kelvane::IniFile ini(path);
  FUZZ_CHECK(ini.readString(section, key) == before);
  const std::int32_t integer = ini.readInteger(section, key, -7);
  FUZZ_CHECK(integer == (before ? kelvane::readIntegerText(*before, -7) : -7));
  FUZZ_CHECK(ini.readBool(section, key, true) == (before ? kelvane::readIntegerText(*before, 1) != 0 : true));
  ini.writeString(section, key, value);
  FUZZ_CHECK(fileContent(path) == written);
  FUZZ_CHECK(ini.readString(section, key) == readBack(value));
  ini.writeInteger(section, key, integer);
  FUZZ_CHECK(ini.readInteger(section, key, integer == 0 ? 1 : 0) == integer);
  return 0;
}
