// "config.ini": reads and in-place writes of single keys.
#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/settings_text.h"
#include "common/tunables.h"

namespace kelvane {

namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

enum class LineKind { kOther, kSection, kKey };

// One line of the file: [begin, contentEnd) is its text without the line end, [contentEnd, end) the
// line end (LF or CR LF; empty for a last line without one).
struct Line {
  std::size_t begin = 0;
  std::size_t contentEnd = 0;
  std::size_t end = 0;
  LineKind kind = LineKind::kOther;
  std::string_view name;      // the section's or the key's name, trimmed
  std::size_t valueBegin = 0;  // for a key: where its value starts, blanks after '=' passed over
};

Line classify(std::string_view text, std::size_t begin, std::size_t contentEnd, std::size_t end) {
  Line line{begin, contentEnd, end, LineKind::kOther, {}, 0};
  const std::string_view content = text.substr(begin, contentEnd - begin);
  std::size_t first = 0;
  while (first < content.size() && isBlank(content[first])) ++first;
  if (first == content.size()) return line;
  const char lead = content[first];
  if (lead == ';' || lead == '#') return line;
  if (lead == '[') {
    std::string_view name = content.substr(first + 1);
    name = name.substr(0, name.find(']'));
    line.kind = LineKind::kSection;
    line.name = trim(name);
    return line;
  }
  const std::size_t eq = content.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = LineKind::kKey;
  line.name = trim(content.substr(0, eq));
  std::size_t v = eq + 1;
  while (v < content.size() && isBlank(content[v])) ++v;
  line.valueBegin = begin + v;
  return line;
}

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t lf = text.find('\n', begin);
    std::size_t contentEnd = lf == std::string_view::npos ? text.size() : lf;
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && contentEnd > begin && text[contentEnd - 1] == '\r') --contentEnd;
    lines.push_back(classify(text, begin, contentEnd, end));
    begin = end;
  }
  return lines;
}

// Where a key stands, and where its section's keys end, in the lines of a file.
struct Found {
  bool section = false;
  std::size_t sectionEnd = 0;  // index of the header or the section's last key line
  std::optional<std::size_t> key;
};

Found find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Found found;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    if (lines[i].kind == LineKind::kSection && sameName(lines[i].name, section)) break;
  }
  if (i == lines.size()) return found;
  found.section = true;
  found.sectionEnd = i;
  for (++i; i < lines.size() && lines[i].kind != LineKind::kSection; ++i) {
    if (lines[i].kind != LineKind::kKey) continue;
    found.sectionEnd = i;
    if (!found.key && sameName(lines[i].name, key)) found.key = i;
  }
  return found;
}

// The line end that new lines take: that of the file's first line, CR LF when the file has none.
std::string_view lineEndOf(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return "\r\n";
  return (lf > 0 && text[lf - 1] == '\r') ? std::string_view("\r\n") : std::string_view("\n");
}

std::string_view oneLine(std::string_view value) {
  return value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
}

[[noreturn]] void throwUnableToWrite(const std::string& path, FileStep step, int code) {
  throw FileError(msg::format(msg::kUnableToWrite, path), path, FileCause{step, code});
}

}  // namespace

std::optional<std::string> iniValue(std::string_view text, std::string_view section, std::string_view key) {
  const std::vector<Line> lines = splitLines(text);
  const Found found = find(lines, section, key);
  if (!found.key) return std::nullopt;
  const Line& line = lines[*found.key];
  std::string_view value = trim(text.substr(line.valueBegin, line.contentEnd - line.valueBegin));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string iniWithValue(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value) {
  value = oneLine(value);
  const std::vector<Line> lines = splitLines(text);
  const Found found = find(lines, section, key);
  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
  if (found.key) {
    const Line& line = lines[*found.key];
    out.append(text.substr(0, line.valueBegin));
    out.append(value);
    out.append(text.substr(line.contentEnd));
    return out;
  }
  const std::string_view eol = lineEndOf(text);
  if (found.section) {
    const Line& last = lines[found.sectionEnd];
    out.append(text.substr(0, last.end));
    if (last.end == last.contentEnd) out.append(eol);  // the file's last line had no line end
    out.append(key).append("=").append(value).append(eol);
    out.append(text.substr(last.end));
    return out;
  }
  out.append(text);
  if (!text.empty() && text.back() != '\n') out.append(eol);
  out.append("[").append(section).append("]").append(eol);
  out.append(key).append("=").append(value).append(eol);
  return out;
}

std::optional<std::string> IniFile::readString(std::string_view section, std::string_view key) const {
  const OpenResult opened = openFile(path_, O_RDONLY);
  if (!opened) return std::nullopt;
  SettingsText read;
  if (!readSettingsText(opened.fd.get(), read).ok()) return std::nullopt;
  return iniValue(read.text, section, key);
}

std::int32_t IniFile::readInteger(std::string_view section, std::string_view key,
                                  std::int32_t fallback) const {
  const std::optional<std::string> value = readString(section, key);
  return value ? readIntegerText(*value, fallback) : fallback;
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool fallback) const {
  return readInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
  // Read and written through one descriptor opened for both, so that a file we may not write fails
  // before anything changes, and a file we cannot read whole is never overwritten from a part.
  OpenResult opened = openFile(path_, O_RDWR | O_CREAT, 0666);
  if (!opened) throwUnableToWrite(path_, opened.cause.step, opened.cause.code);
  const int fd = opened.fd.get();
  // A file longer than the bound is written back as the part of it that reads give, with the value
  // set: the rest, which no read sees, goes.
  SettingsText read;
  if (const IoResult result = readSettingsText(fd, read); !result.ok()) {
    throwUnableToWrite(path_, FileStep::kRead, result.error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) throwUnableToWrite(path_, FileStep::kRead, errno);
  const std::size_t fileSize = static_cast<std::size_t>(st.st_size);
  const std::string& old = read.text;
  std::string updated = iniWithValue(old, section, key, value);
  // Nor does a write take the file past the bound, where the next read would not see the value.
  if (updated.size() > kSettingsFileBytes) {
    updated = iniWithValue(wholeLinesWithin(old, kSettingsFileBytes - kSettingsFileRoom), section, key, value);
  }
  // Only the bytes from the first difference on are rewritten; the lines before it are not touched.
  std::size_t same = 0;
  while (same < old.size() && same < updated.size() && old[same] == updated[same]) ++same;
  // A file that grows takes its new blocks before any byte changes, so a full disk refuses the write
  // while the file is still whole.
  if (updated.size() > fileSize) {
    const off_t growth = static_cast<off_t>(updated.size() - fileSize);
    if (const int error = reserveBlocks(fd, static_cast<off_t>(fileSize), growth); error != 0) {
      throwUnableToWrite(path_, FileStep::kReserve, error);
    }
  }
  const IoResult written = writeAllAt(fd, std::string_view(updated).substr(same), static_cast<off_t>(same));
  if (!written.ok()) throwUnableToWrite(path_, FileStep::kWrite, written.error);
  if (updated.size() < fileSize && ::ftruncate(fd, static_cast<off_t>(updated.size())) != 0) {
    throwUnableToWrite(path_, FileStep::kResize, errno);
  }
  if (const int error = opened.fd.close(); error != 0) throwUnableToWrite(path_, FileStep::kClose, error);
}

void IniFile::writeInteger(std::string_view section, std::string_view key, std::int32_t value) {
  writeString(section, key, integerText(value));
}

void IniFile::writeBool(std::string_view section, std::string_view key, bool value) {
  writeString(section, key, value ? "1" : "0");
}

void IniFile::flush() {
  const OpenResult opened = openFile(path_, O_RDONLY);
  if (!opened) {
    if (opened.cause.code == ENOENT) return;
    throwUnableToWrite(path_, FileStep::kOpen, opened.cause.code);
  }
  // EINVAL: a file that cannot be synced.
  if (::fsync(opened.fd.get()) != 0 && errno != EINVAL) throwUnableToWrite(path_, FileStep::kSync, errno);
  // The file's name in its directory is part of what must survive; a directory that cannot be synced
  // (a file system without it) leaves that to the system.
  const std::size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  if (const OpenResult directory = openFile(dir, O_RDONLY | O_DIRECTORY)) ::fsync(directory.fd.get());
}

}  // namespace kelvane
