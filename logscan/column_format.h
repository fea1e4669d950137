// Logs whose own header lines name their columns: W3C extended logs (IIS, and CloudFront's with tabs)
// and Zeek's TSV logs. A header line ('#' first) changes the columns of the lines after it.
#pragma once

#include <string>
#include <string_view>

#include "logscan/field_format.h"

namespace kelvane::logscan_detail {

// What the header lines in effect say: how a line splits and where the scan's fields stand. -1: the
// columns hold no such field.
struct Columns {
  char separator = ' ';  // W3C: a blank, or a tab where a line holds too few columns split at blanks
  int address = -1;
  int agent = -1;
  int forwardedFor = -1;
  int count = 0;  // columns named; 0 before any header names them

  bool operator==(const Columns&) const = default;
};

class ColumnFormat {
 public:
  enum class Dialect : unsigned char { kW3c, kCloudFront, kZeek };

  ColumnFormat() = default;
  explicit ColumnFormat(Dialect dialect) : dialect_(dialect) {}

  Dialect dialect() const noexcept { return dialect_; }

  // The columns before any header: CloudFront's fixed layout; none for the others, whose lines are
  // left out until a header names their columns.
  Columns initial() const noexcept;

  static bool isHeader(std::string_view line) noexcept { return !line.empty() && line.front() == '#'; }
  // Applies a header line: W3C's "#Fields:", Zeek's "#separator" and "#fields" change the columns,
  // every other directive (#Version, #Date, #types, #close...) leaves them.
  void applyHeader(std::string_view line, Columns& columns) const;
  // The columns in effect after the first run of header lines in text (lines before it passed over);
  // initial() when text holds none.
  Columns leading(std::string_view text) const;

  // Reads a line under columns; false when the line has fewer columns than the address and browser
  // need. IIS's "+" for a blank and CloudFront's %-escapes are undone in the browser, into decoded.
  bool read(std::string_view line, const Columns& columns, FieldValues& values, std::string& decoded) const;

 private:
  Dialect dialect_ = Dialect::kW3c;
};

}  // namespace kelvane::logscan_detail
