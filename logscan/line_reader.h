// The entry of a line under the scan's format: the one place where each kind of format turns a line
// into its entry, for the chunk workers and for follow mode alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "logscan/byte_buffer.h"
#include "logscan/column_format.h"
#include "logscan/field_format.h"
#include "logscan/forwarded.h"
#include "logscan/json_format.h"
#include "logscan/line_entry.h"
#include "logscan/token_format.h"

namespace kelvane::logscan_detail {

// A compiled format (see LogFormat).
struct CompiledFormat {
  enum class Kind { kCombined, kFields, kJson, kColumns, kTokens, kAuto };
  Kind kind = Kind::kCombined;
  std::string name;      // the name it was given by, "combined" for the default rule, "" for a string
  FieldFormat fields;    // kFields
  JsonFields json;       // kJson, and the JSON lines of a format with jsonLines
  bool jsonLines = false;  // a line that begins with "{" is read as JSON (Zeek and Traefik write both)
  ColumnFormat columns;  // kColumns
  TokenFormat tokens;    // kTokens
  bool countsEvents = false;  // lines of other events are counted apart (Suricata)
  bool forwardedClient = false;
  TrustedProxies trusted;
};

// What a line gave.
enum class LineOutcome {
  kShaped,    // an entry, from a line of the expected shape
  kUnshaped,  // an entry all the same: the default rule reads every line (no blank, or no quote)
  kLeftOut,   // no entry: the line does not match the format
  kHeader,    // no entry: a header line of a log that names its columns
  kOtherEvent,  // no entry: a record of another kind of event, counted apart
};

inline bool givesEntry(LineOutcome outcome) noexcept {
  return outcome == LineOutcome::kShaped || outcome == LineOutcome::kUnshaped;
}

// Turns lines into entries; one per thread (the JSON parser is not shared).
class LineReader {
 public:
  explicit LineReader(const CompiledFormat& compiled);

  const CompiledFormat& compiled() const noexcept { return compiled_; }

  // A log that names its columns in header lines: the columns its lines are read by from here on.
  void startColumns(const Columns& columns) noexcept {
    columns_ = columns;
    startedWith_ = columns;
    columnsChanged_ = false;
  }
  // Whether a header line since startColumns named other columns than those it started with.
  bool columnsChanged() const noexcept { return columnsChanged_; }

  // Appends the entry of line to out. The line's bytes may be read on up to room bytes from its start.
  LineOutcome append(std::string_view line, std::size_t room, ByteBuffer& out) {
    if (compiled_.kind == CompiledFormat::Kind::kCombined) {
      const EntryLayout layout = EntryLayout::of(line);
      const std::size_t at = out.size();
      out.resize(at + layout.size());
      layout.write(line.data(), out.data() + at);
      return layout.addressSize != 0 && layout.keyStart != 0 ? LineOutcome::kShaped : LineOutcome::kUnshaped;
    }
    return appendFormatted(line, room, out);
  }

  // Under a format other than the default rule: the entry of line as its parts, the address and the
  // browser, views into the line or the reader's buffers, valid until the next read. An outcome
  // that gives no entry leaves them unset.
  LineOutcome readParts(std::string_view line, std::size_t room, std::string_view& address, std::string_view& agent);

 private:
  LineOutcome appendFormatted(std::string_view line, std::size_t room, ByteBuffer& out);

  const CompiledFormat& compiled_;
  std::unique_ptr<JsonReader> json_;
  Columns columns_;
  Columns startedWith_;
  bool columnsChanged_ = false;
  std::string decoded_;  // a browser with its escapes undone
};

}  // namespace kelvane::logscan_detail
