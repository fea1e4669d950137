// Partial results: what scan-log --emit pairs and watch --emit counts write, and merge reads back.
//
// A partial is a header line that names its kind and format version, then the rows, as TSV with a
// line of column names or as JSON Lines (docs/scale.md). Everything after the first line is what
// ClickHouse's TSVWithNames and JSONEachRow read, so a partial loads as it stands once its first
// line is cut off.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "cli/record_format.h"
#include "common/address_text.h"
#include "common/text_views.h"

namespace kelvane::cli {

enum class PartialKind { kPairs, kCounts };

// Raised when this format changes in a way that an older merge would read wrongly.
inline constexpr int kPartialVersion = 1;

std::string_view partialKindName(PartialKind kind);

// Writes one partial to out: the header lines at construction, then rows. Format::kText writes TSV.
class PartialWriter {
 public:
  PartialWriter(PartialKind kind, Format format, Output& out);

  // pairs: a distinct entry of a scan, the seq-th (from 1) of the partial, of the log numbered part.
  void pair(std::uint64_t part, std::uint64_t seq, std::string_view address, std::string_view browser);
  // pairs: each of entries (address and browser) as the rows of the log numbered part, seq counting
  // from 1. Many rows are written a block at a time, the blocks made side by side on up to threads
  // threads (the calling one among them).
  void pairs(std::uint64_t part, const TextPairs& entries, unsigned threads);
  // counts: the suspect datagrams of an address counted up to the moment time (ISO 8601 text).
  void count(std::string_view time, std::string_view address, std::uint64_t suspects);

 private:
  bool json_;
  Output& out_;
  std::string line_;
};

// What merge takes from one partial.
struct Partial {
  PartialKind kind = PartialKind::kPairs;
  // pairs: the entries, each as its address and browser, in the order of the file. A field as it
  // stands is viewed in text (the file's content), one with escapes undone in unescaped; both stay in
  // place when the partial moves.
  struct Pair {
    std::string_view address;
    std::string_view browser;
    bool operator==(const Pair&) const = default;
  };
  std::unique_ptr<const char[]> text;
  std::unique_ptr<const std::string> unescaped;
  std::vector<Pair> pairs;
  // counts: each row, in the order of the file.
  struct CountRow {
    std::int64_t time = 0;  // nanoseconds after the Unix epoch
    Ipv4 address = 0;
    std::uint64_t suspects = 0;
    std::uint64_t line = 0;  // in the file, for the errors
  };
  std::vector<CountRow> counts;
};

// Reads the partial at path ("-": standard input). Raises Failure naming the file for a file that
// cannot be read, one that is no partial, one of another format version, and a row that does not
// read (naming its line): a TSV row without its columns or with an escape that no text gives, a JSON
// row that is not one object holding the members of its kind; in a pairs row an address holding "=";
// in a counts row, a time that is not a moment as the writer gives it, an address that is not dotted
// decimal as the watch writes it, or suspects that are no count.
Partial readPartial(const std::string& path);
// The same for a partial's content; shown is the name the errors give.
Partial parsePartial(std::string_view content, const std::string& shown);

}  // namespace kelvane::cli
