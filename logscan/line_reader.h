// The entry of a line under the scan's format: the one place where each kind of format turns a line
// into its entry, for the chunk workers and for follow mode alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "logscan/byte_buffer.h"
#include "logscan/field_format.h"
#include "logscan/forwarded.h"
#include "logscan/json_format.h"
#include "logscan/line_entry.h"

namespace kelvane::logscan_detail {

// A compiled format (see LogFormat).
struct CompiledFormat {
  enum class Kind { kCombined, kFields, kJson };
  Kind kind = Kind::kCombined;
  FieldFormat fields;  // kFields
  JsonFields json;     // kJson
  bool forwardedClient = false;
  TrustedProxies trusted;
};

// What a line gave.
enum class LineOutcome {
  kShaped,    // an entry, from a line of the expected shape
  kUnshaped,  // an entry all the same: the default rule reads every line (no blank, or no quote)
  kLeftOut,   // no entry: the line does not match the format
};

// Turns lines into entries; one per thread (the JSON parser is not shared).
class LineReader {
 public:
  explicit LineReader(const CompiledFormat& compiled);

  const CompiledFormat& compiled() const noexcept { return compiled_; }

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

 private:
  LineOutcome appendFormatted(std::string_view line, std::size_t room, ByteBuffer& out);

  const CompiledFormat& compiled_;
  std::unique_ptr<JsonReader> json_;
};

}  // namespace kelvane::logscan_detail
