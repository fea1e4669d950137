// "config.ini": an INI file read and changed one key at a time, every other line left as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Holds nothing but the file's full path. Every read opens the file at that moment, every write
// changes it at that moment, so nothing is cached between calls. Reads and writes see the file as
// readSettingsText gives it: a file longer than kSettingsFileBytes as its whole lines within the bound
// less kSettingsFileRoom, and a write makes the file that part with the value set. A write that
// would take a file past the bound cuts it the same way first, so that the next read sees the value.
//
// The file's form: a line "[name]" opens a section, a line "name=value" is a key of the section above
// it. Section and key names match regardless of ASCII letter case; blanks (space, tab) around names
// and values are ignored, and one pair of double or single quotes around a value is dropped when read.
// A line whose first non-blank character is ';' or '#' is a comment. Of two sections, or two keys in
// one section, with the same name the first one counts. Keys before the first section belong to no
// section and are never found.
class IniFile {
 public:
  // Reads nothing; the file need not exist.
  explicit IniFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }

  // The value stored under section/key, or nullopt when the file, the section or the key is missing
  // or the file cannot be read.
  std::optional<std::string> readString(std::string_view section, std::string_view key) const;

  // The stored integer text read as an integer; fallback when it is missing, empty or no integer text.
  std::int32_t readInteger(std::string_view section, std::string_view key, std::int32_t fallback) const;

  // The stored integer read with the default 1 for true and 0 for false: any integer other than 0 is
  // true. A value that is no integer text ("true", "yes") gives fallback.
  bool readBool(std::string_view section, std::string_view key, bool fallback) const;

  // Stores value under section/key: replaces the value where the key stands, or adds the key after the
  // last key of its section, or adds the section with the key at the end of the file. Every other
  // line keeps its bytes. New lines take the line end of the file's first line (CR LF for a new file).
  // A value is one line: it is cut at its first CR, LF or NUL, which would otherwise start new lines.
  // Raises FileError("Unable to write to <path>") when the file cannot be read whole or written; the
  // file is then left as it was, unless the write itself broke off part way.
  void writeString(std::string_view section, std::string_view key, std::string_view value);

  // Stores the decimal text of value.
  void writeInteger(std::string_view section, std::string_view key, std::int32_t value);

  // Stores "1" for true and "0" for false.
  void writeBool(std::string_view section, std::string_view key, bool value);

  // Makes sure that every write so far is on disk. A file that does not exist has nothing to flush.
  // Raises FileError("Unable to write to <path>") when the system cannot commit the file.
  void flush();

 private:
  std::string path_;
};

// The text of an INI file with one key set, as IniFile::writeString changes it: the pure part of a
// write, so that its rules can be tested on texts.
std::string iniWithValue(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value);

// The value under section/key in an INI text, as IniFile::readString finds it.
std::optional<std::string> iniValue(std::string_view text, std::string_view section, std::string_view key);

}  // namespace kelvane
