// The entry of a line under the scan's format: the one place where each kind of format turns a line
// into its entry, for the chunk workers and for follow mode alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

  // The entry of line as its parts, views into the line or the reader's buffers, valid until the next
  // read. The line's bytes may be read on up to room bytes from its start. An outcome that gives no
  // entry leaves entry as it was.
  LineOutcome read(std::string_view line, std::size_t room, EntryParts& entry) {
    if (compiled_.kind == CompiledFormat::Kind::kCombined) {
      const EntryLayout layout = EntryLayout::of(line);
      entry = entryOf(line, layout);
      return layout.addressSize != 0 && layout.keyStart != 0 ? LineOutcome::kShaped : LineOutcome::kUnshaped;
    }
    std::string_view address, agent;
    const LineOutcome made = readParts(line, room, address, agent);
    if (givesEntry(made)) entry = entryOfFields(address, agent);
    return made;
  }

  // The default rule's entry of line, whose parts stand in it as layout (of line) says.
  EntryParts entryOf(std::string_view line, const EntryLayout& layout) {
    const std::string_view address = line.substr(0, layout.addressSize);
    const std::string_view key = line.substr(layout.keyStart, layout.keySize);
    if (!layout.addressHasEquals) return {address, key};
    return entryOfFields(address, key);
  }

 private:
  // The entry of an address and a browser as a format's fields gave them: an address that holds an
  // "=" ends at it, and the rest of it, the "=" and the browser make the key, as the entry's text
  // "address=browser" is read back.
  EntryParts entryOfFields(std::string_view address, std::string_view agent) {
    const std::size_t equals = address.find('=');
    return equals == std::string_view::npos ? EntryParts{address, agent} : splitAddress(address, equals, agent);
  }
  EntryParts splitAddress(std::string_view address, std::size_t equals, std::string_view agent);
  LineOutcome readParts(std::string_view line, std::size_t room, std::string_view& address, std::string_view& agent);

  const CompiledFormat& compiled_;
  std::unique_ptr<JsonReader> json_;
  Columns columns_;
  Columns startedWith_;
  bool columnsChanged_ = false;
  std::string decoded_;  // a browser with its escapes undone
  std::string key_;      // a key that begins with the end of an address holding an "="
};

}  // namespace kelvane::logscan_detail
