// Writing and reading partial results.
#include "cli/partials.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/cli_texts.h"
#include "cli/failure.h"
#include "cli/ordered_blocks.h"
#include "common/messages.h"
#include "common/json_text.h"
#include "common/posix_file.h"
#include "common/tunables.h"

namespace kelvane::cli {

namespace {

// The start of the first line decides the form: PartialWriter writes one of these two marks and
// parsePartial looks for it. The JSON mark runs up to the colon, so a header with a blank before
// that colon is not recognised.
constexpr std::string_view kTsvMark = "#kelvane-partial";
constexpr std::string_view kJsonMark = "{\"kelvane_partial\":";
constexpr std::string_view kPairColumns = "part\tseq\taddress\tbrowser";
constexpr std::string_view kCountColumns = "time\taddress\tsuspects";

// Writer and parser both take the column line from here, and the parser compares it byte for byte.
std::string_view columnsOf(PartialKind kind) { return kind == PartialKind::kPairs ? kPairColumns : kCountColumns; }

// One line of a partial and where it stands, for the errors.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    // After a last line without LF, at_ stands one past the text's size, hence >=. "a\nb" gives
    // "a" (at_ 2), then "b" (at_ 4), then false; a final LF adds no empty line, but an empty line
    // in between is returned.
    if (at_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', at_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    line = text_.substr(at_, stop - at_);
    at_ = stop + 1;
    ++number_;
    return true;
  }
  std::uint64_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::uint64_t number_ = 0;
};

// The byte of a TSV escape's letter: \\ \t \n \r as tsvField writes them.
bool unescapeTsv(std::string_view field, std::string& out) {
  if (field.find('\\') == std::string_view::npos) {
    out.append(field);
    return true;
  }
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // The escape's letter is consumed here, and a backslash that ends the field is refused. On
    // false, out keeps what was decoded so far, so the caller must give up the row.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

// The tab-separated fields of a line, at most kMaxFields (more make the count kMaxFields + 1).
struct Fields {
  static constexpr std::size_t kMaxFields = 4;
  std::array<std::string_view, kMaxFields> at;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return at[i]; }
};

Fields splitTabs(std::string_view line) {
  Fields fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // A fifth field is counted but not stored, so a count of 5 fails the callers' size checks.
    // They must make that check before indexing, as at holds only four.
    if (fields.count == Fields::kMaxFields) {
      ++fields.count;
      return fields;
    }
    fields.at[fields.count++] =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// The whole text must be decimal digits: from_chars takes neither a sign nor leading blanks here,
// the end check refuses "5x", and a number past 64 bits, such as 18446744073709551616, comes back
// as an error.
bool unsignedOf(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A source address as the watch writes it; anything else is refused, so that two spellings of one
// address never count apart.
bool addressOf(std::string_view text, Ipv4& address) {
  // The size limit leaves at least one zero byte in z, which inet_pton needs as the end of its
  // text.
  if (text.empty() || text.size() >= kAddressTextCapacity) return false;
  char z[kAddressTextCapacity] = {};
  text.copy(z, text.size());
  in_addr parsed{};
  if (::inet_pton(AF_INET, z, &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  char back[kAddressTextCapacity];
  // Writing the address back and comparing refuses whatever inet_pton accepted in another
  // spelling, and also text that goes on after an embedded NUL.
  return std::string_view(back, writeAddressText(address, back)) == text;
}

// Each byte after the first carries six bits of cp. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One flat JSON object of a line, its members in order: strings decoded, other values as their text.
// \u00XX gives the byte XX, the inverse of jsonString's Latin-1 reading of bytes that are no UTF-8,
// so a log's bytes come back exactly.
class JsonObject {
 public:
  bool parse(std::string_view line) {
    line_ = line;
    at_ = 0;
    members_.clear();
    blank();
    if (!take('{')) return false;
    blank();
    if (take('}')) return end();
    for (;;) {
      std::string key, value;
      blank();
      if (!string(key)) return false;
      blank();
      if (!take(':')) return false;
      blank();
      const bool quoted = at_ < line_.size() && line_[at_] == '"';
      if (quoted) {
        if (!string(value)) return false;
      } else {
        const std::size_t start = at_;
        while (at_ < line_.size() && line_[at_] != ',' && line_[at_] != '}' && line_[at_] != ' ') ++at_;
        value = std::string(line_.substr(start, at_ - start));
        if (value.empty()) return false;
      }
      members_.push_back({std::move(key), std::move(value), quoted});
      blank();
      if (take(',')) continue;
      if (take('}')) return end();
      return false;
    }
  }
  const std::string* find(std::string_view key) const {
    for (const Member& m : members_)
      if (m.key == key) return &m.value;
    return nullptr;
  }
  // The member's value when it is a JSON string.
  const std::string* findString(std::string_view key) const {
    for (const Member& m : members_)
      if (m.key == key) return m.quoted ? &m.value : nullptr;
    return nullptr;
  }

 private:
  bool end() {
    blank();
    // Anything but blanks after the closing brace makes the line invalid.
    return at_ == line_.size();
  }
  void blank() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r')) ++at_;
  }
  // Moves on only when c is there, so a failed take can be followed by a try for another
  // character.
  bool take(char c) {
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Reads exactly four hex digits of either case, each shifting the value by four bits: "20ac"
  // gives 0x20AC.
  bool hex4(std::uint32_t& v) {
    if (at_ + 4 > line_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = line_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Appends the decoded text to out, and a line that ends before the closing quote is refused.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < line_.size()) {
      const char c = line_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= line_.size()) return false;
      switch (line_[at_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp < 0x100) {
            out.push_back(static_cast<char>(cp));
            break;
          }
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view line_;
  std::size_t at_ = 0;
  struct Member {
    std::string key, value;
    bool quoted;  // the value was a string
  };
  std::vector<Member> members_;
};

[[noreturn]] void badRow(const std::string& path, std::uint64_t line) {
  throw Failure(msg::format(text::kBadPartialRow, path, line));
}

// The kind is settled before the version, so an unknown kind is the error reported when both are
// wrong. The version is compared as text, so a leading zero is refused.
PartialKind kindOf(const std::string& path, std::string_view name, std::string_view version) {
  PartialKind kind;
  if (name == partialKindName(PartialKind::kPairs)) {
    kind = PartialKind::kPairs;
  } else if (name == partialKindName(PartialKind::kCounts)) {
    kind = PartialKind::kCounts;
  } else {
    throw Failure(msg::format(text::kUnknownPartialKind, path, std::string(name)));
  }
  if (version != std::to_string(kPartialVersion))
    throw Failure(msg::format(text::kOtherPartialVersion, path, std::string(version), kPartialVersion));
  return kind;
}

std::string readWhole(const std::string& path) {
  std::string content;
  if (path == "-") {
    const IoResult read = readAll(STDIN_FILENO, content);
    if (!read.ok()) throw Failure(msg::format(text::kCannotReadPartial, text::kStandardInputName, reasonOf(read.error)));
    return content;
  }
  OpenResult opened = openFile(path, O_RDONLY);
  if (!opened) throw Failure(msg::format(text::kCannotReadPartial, path, opened.cause.reason()));
  struct stat st {};
  // The size only spares reallocations while reading; when fstat fails or reports 0, the read goes
  // ahead without it.
  if (::fstat(opened.fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  const IoResult read = readAll(opened.fd.get(), content);
  if (!read.ok()) throw Failure(msg::format(text::kCannotReadPartial, path, reasonOf(read.error)));
  return content;
}

}  // namespace

// These words stand in the header and are what kindOf accepts, so changing one makes partials
// already written unreadable.
std::string_view partialKindName(PartialKind kind) { return kind == PartialKind::kPairs ? "pairs" : "counts"; }

// The header goes out on construction, so the writer must be made before anything else is put on
// out. The form chosen here holds for every row that follows.
PartialWriter::PartialWriter(PartialKind kind, Format format, Output& out) : json_(format == Format::kJson), out_(out) {
  const std::string kindName(partialKindName(kind));
  if (json_) {
    out_.line(std::string(kJsonMark) + "\"" + kindName + "\",\"version\":" + std::to_string(kPartialVersion) + "}");
    return;
  }
  out_.line(std::string(kTsvMark) + "\t" + kindName + "\t" + std::to_string(kPartialVersion));
  out_.line(columnsOf(kind));
}

namespace {

#if defined(__SSE2__)
__m128i load16(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Sixteen bytes from s (at most 16 long), padded with pad.
__m128i loadShort(std::string_view s, char pad) noexcept {
  char bytes[16];
  std::memset(bytes, pad, sizeof bytes);
  std::memcpy(bytes, s.data(), s.size());
  return load16(bytes);
}

// Whether any of the sixteen bytes is one that a TSV field escapes.
bool tsvSpecialIn(__m128i v) noexcept {
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  return _mm_movemask_epi8(hit) != 0;
}

// Whether all sixteen bytes are printable ASCII other than the quote and the backslash: what a JSON
// string holds as it stands. Read as signed bytes, those above 127 are below 0x20.
bool jsonPlain(__m128i v) noexcept {
  const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
  const __m128i quoted = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return _mm_movemask_epi8(_mm_andnot_si128(quoted, printable)) == 0xFFFF;
}

// Whether hit holds for any sixteen bytes of s: its blocks in turn, the last one overlapping the one
// before it, and a short text padded with blanks (which no check looks for).
template <class Hit>
bool anySixteen(std::string_view s, Hit hit) noexcept {
  if (s.size() < 16) return hit(loadShort(s, ' '));
  const char* p = s.data();
  const char* const last = p + s.size() - 16;
  for (; p < last; p += 16)
    if (hit(load16(p))) return true;
  return hit(load16(last));
}
#endif

// Whether a TSV field holds a byte to escape. Rows are most of a partial and this check most of their
// writing: the bytes are compared sixteen at a time where the processor can.
bool needsTsvEscape(std::string_view s) noexcept {
#if defined(__SSE2__)
  return anySixteen(s, tsvSpecialIn);
#else
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; });
#endif
}

// Whether appendJsonString writes s as it stands between its quotes.
bool jsonAsItStands(std::string_view s) noexcept {
#if defined(__SSE2__)
  return !anySixteen(s, [](__m128i v) { return !jsonPlain(v); });
#else
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
  });
#endif
}

char* putBytes(char* at, std::string_view bytes) noexcept {
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

char* putNumber(char* at, std::uint64_t value) noexcept { return std::to_chars(at, at + 20, value).ptr; }

// tsvField written in place.
char* putTsvField(char* at, std::string_view field) noexcept {
  if (!needsTsvEscape(field)) return putBytes(at, field);
  for (const char c : field) {
    switch (c) {
      case '\\': *at++ = '\\'; *at++ = '\\'; break;
      case '\t': *at++ = '\\'; *at++ = 't'; break;
      case '\n': *at++ = '\\'; *at++ = 'n'; break;
      case '\r': *at++ = '\\'; *at++ = 'r'; break;
      default: *at++ = c;
    }
  }
  return at;
}

// jsonString written in place; scratch holds the rare text that needs escapes.
char* putJsonString(char* at, std::string_view s, std::string& scratch) {
  if (jsonAsItStands(s)) {
    *at++ = '"';
    at = putBytes(at, s);
    *at++ = '"';
    return at;
  }
  scratch.clear();
  appendJsonString(scratch, s);
  return putBytes(at, scratch);
}

// The most bytes a pair's row takes, its LF included: numbers of at most 20 digits, and at most two
// bytes (TSV) or six (JSON, \u00XX) for each byte of the texts.
std::size_t pairRowBound(bool json, std::size_t textBytes) noexcept {
  return json ? 64 + 6 * textBytes : 48 + 2 * textBytes;
}

// One pair's row, without its LF, at at: room for pairRowBound bytes.
char* putPairRow(char* at, bool json, std::uint64_t part, std::uint64_t seq, std::string_view address,
                 std::string_view browser, std::string& scratch) {
  if (json) {
    at = putBytes(at, "{\"part\":");
    at = putNumber(at, part);
    at = putBytes(at, ",\"seq\":");
    at = putNumber(at, seq);
    at = putBytes(at, ",\"address\":");
    at = putJsonString(at, address, scratch);
    at = putBytes(at, ",\"browser\":");
    at = putJsonString(at, browser, scratch);
    *at++ = '}';
    return at;
  }
  at = putNumber(at, part);
  *at++ = '\t';
  at = putNumber(at, seq);
  *at++ = '\t';
  at = putTsvField(at, address);
  *at++ = '\t';
  return putTsvField(at, browser);
}

}  // namespace

void PartialWriter::pair(std::uint64_t part, std::uint64_t seq, std::string_view address, std::string_view browser) {
  line_.resize(pairRowBound(json_, address.size() + browser.size()));
  std::string scratch;
  const char* end = putPairRow(line_.data(), json_, part, seq, address, browser, scratch);
  line_.resize(static_cast<std::size_t>(end - line_.data()));
  out_.line(line_);
}

void PartialWriter::pairs(std::uint64_t part, const TextPairs& entries, unsigned threads) {
  const std::size_t blocks = (entries.size() + kRowsPerBlock - 1) / kRowsPerBlock;
  // Few rows are written on the calling thread alone: starting threads would cost more than they share.
  makeInOrder(
      blocks, entries.size() < kLogScanParallelCountEntries ? 1 : threads,
      [&](std::size_t block, RowBlock& rows) {
        std::string scratch;
        const std::size_t to = std::min(entries.size(), (block + 1) * kRowsPerBlock);
        for (std::size_t i = block * kRowsPerBlock; i < to; ++i) {
          // The texts lie scattered over the scan's table: asked for well ahead, so that the waits
          // for them overlap.
          if (i + kPrefetchRows < to) {
            __builtin_prefetch(entries.first(i + kPrefetchRows).data());
            const std::string_view ahead = entries.second(i + kPrefetchRows);
            __builtin_prefetch(ahead.data());
            if (ahead.size() > 64) __builtin_prefetch(ahead.data() + 64);
          }
          const std::string_view address = entries.first(i), browser = entries.second(i);
          char* at = rows.room(pairRowBound(json_, address.size() + 1 + browser.size()));
          at = putPairRow(at, json_, part, i + 1, address, browser, scratch);
          *at++ = '\n';
          rows.grow(at);
        }
      },
      [&](const RowBlock& rows) { out_.lines(rows.text()); });
}

void PartialWriter::count(std::string_view time, std::string_view address, std::uint64_t suspects) {
  line_.clear();
  if (json_) {
    line_ = "{\"time\":" + jsonString(time) + ",\"address\":" + jsonString(address) +
            ",\"suspects\":" + std::to_string(suspects) + "}";
  } else {
    // Time and address go in unescaped, so neither may hold a tab or LF.
    line_ = std::string(time) + '\t' + std::string(address) + '\t' + std::to_string(suspects);
  }
  out_.line(line_);
}

Partial readPartial(const std::string& path) {
  // The content is a temporary that ends with this statement. That works because parsePartial
  // copies what it keeps and leaves no view into it.
  return parsePartial(readWhole(path), path == "-" ? std::string(text::kStandardInputName) : path);
}

Partial parsePartial(std::string_view content, const std::string& shown) {
  Lines lines(content);
  std::string_view line;
  if (!lines.next(line)) throw Failure(msg::format(text::kNotAPartial, shown));
  Partial partial;
  bool json = false;
  if (line.rfind(kTsvMark, 0) == 0) {
    const auto fields = splitTabs(line);
    if (fields.size() != 3 || fields[0] != kTsvMark) throw Failure(msg::format(text::kNotAPartial, shown));
    partial.kind = kindOf(shown, fields[1], fields[2]);
    std::string_view columns;
    if (!lines.next(columns) || columns != columnsOf(partial.kind)) badRow(shown, lines.number());
  } else if (line.rfind(kJsonMark, 0) == 0) {
    JsonObject header;
    const std::string* kind = nullptr;
    const std::string* version = nullptr;
    if (!header.parse(line) || !(kind = header.find("kelvane_partial")) || !(version = header.find("version")))
      throw Failure(msg::format(text::kNotAPartial, shown));
    partial.kind = kindOf(shown, *kind, *version);
    json = true;
  } else {
    throw Failure(msg::format(text::kNotAPartial, shown));
  }

  // pairs: the entries' texts one after another, viewed once the text no longer moves.
  std::string text;
  text.reserve(content.size());
  std::vector<std::size_t> ends;
  JsonObject row;
  std::string field;
  while (lines.next(line)) {
    std::string_view time, address, browser, suspects;
    if (json) {
      if (!row.parse(line)) badRow(shown, lines.number());
      const std::string* a = row.find("address");
      const std::string* b = row.find(partial.kind == PartialKind::kPairs ? "browser" : "suspects");
      const std::string* t = partial.kind == PartialKind::kCounts ? row.findString("time") : a;
      if (!a || !b || !t) badRow(shown, lines.number());
      address = *a;
      (partial.kind == PartialKind::kPairs ? browser : suspects) = *b;
      time = *t;
    } else {
      const auto fields = splitTabs(line);
      if (fields.size() != (partial.kind == PartialKind::kPairs ? 4u : 3u)) badRow(shown, lines.number());
      if (partial.kind == PartialKind::kPairs) {
        address = fields[2];
        browser = fields[3];
      } else {
        time = fields[0];
        address = fields[1];
        suspects = fields[2];
      }
    }
    if (partial.kind == PartialKind::kCounts) {
      Partial::CountRow counted;
      const std::optional<std::int64_t> moment = readUtcTime(time);
      if (!moment || !addressOf(address, counted.address) || !unsignedOf(suspects, counted.suspects))
        badRow(shown, lines.number());
      counted.time = *moment;
      counted.line = lines.number();
      partial.counts.push_back(counted);
      continue;
    }
    const std::size_t start = text.size();
    if (json) {
      text.append(address);
    } else if (!unescapeTsv(address, text)) {
      badRow(shown, lines.number());
    }
    // The address is the entry's text before its first "=", so it holds none.
    if (text.find('=', start) != std::string::npos) badRow(shown, lines.number());
    text.push_back('=');
    if (json) {
      text.append(browser);
    } else if (!unescapeTsv(browser, text)) {
      badRow(shown, lines.number());
    }
    ends.push_back(text.size());
  }
  partial.text = std::make_unique<const std::string>(std::move(text));
  std::size_t start = 0;
  partial.entries.reserve(ends.size());
  for (const std::size_t end : ends) {
    partial.entries.emplace_back(partial.text->data() + start, end - start);
    start = end;
  }
  return partial;
}

}  // namespace kelvane::cli
