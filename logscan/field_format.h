// A server's own line format, Apache LogFormat or nginx log_format, compiled into literals and fields
// and matched against lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::logscan_detail {

// What a field of a line means to the scan.
enum class FieldRole : unsigned char { kOther, kAddress, kAgent, kForwardedFor, kForwarded };

// The fields of one line that the scan reads, as they stand in the line (the server's escapes kept:
// they map distinct values to distinct texts, which is all the count needs).
struct FieldValues {
  std::string_view address;
  std::string_view agent;
  std::string_view forwardedFor;
  std::string_view forwarded;
};

class FieldFormat {
 public:
  // An Apache LogFormat string: the % directives (with their conditions, < and > and {arguments}),
  // %% and the configuration's escapes \" \\ \t \n, optionally within the configuration's double
  // quotes. Raises LogFormatError.
  static FieldFormat apache(std::string_view text);
  // An nginx log_format string: $variable and ${variable}, optionally as the configuration's quoted
  // parts ('...' '...'). Raises LogFormatError.
  static FieldFormat nginx(std::string_view text);

  // Whether the format holds a field of role.
  bool has(FieldRole role) const noexcept;

  // Reads line; false when it does not match the format. A literal matches itself; a field between
  // double quotes ends at the first quote that no backslash escapes; %t is its [...]; any other field
  // ends where the literal after it starts (past the blanks it holds itself, as $time_local's one),
  // the last field at the line's end.
  bool read(std::string_view line, FieldValues& values) const noexcept;

 private:
  enum class Shape : unsigned char { kToken, kQuoted, kBracketed };
  struct Field {
    std::string name;  // as written, for messages
    FieldRole role = FieldRole::kOther;
    Shape shape = Shape::kToken;
    unsigned blanksInside = 0;
    std::string after;  // the literal up to the next field or the end
  };

  void addField(Field field);
  void addLiteral(char c);
  // Checks the compiled format and settles the shapes; raises LogFormatError.
  void finish();

  std::string lead_;  // the literal before the first field
  std::vector<Field> fields_;
};

}  // namespace kelvane::logscan_detail
