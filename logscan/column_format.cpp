// The header lines of W3C extended and Zeek TSV logs, and the lines read by the columns they name.
#include "logscan/column_format.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::logscan_detail {

namespace {

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CloudFront's columns as its documentation lists them, for lines before a #Fields header.
constexpr std::string_view kCloudFrontFields =
    "date time x-edge-location sc-bytes c-ip cs-method cs(Host) cs-uri-stem sc-status cs(Referer) "
    "cs(User-Agent) cs-uri-query cs(Cookie) x-edge-result-type x-edge-request-id x-host-header "
    "cs-protocol cs-bytes time-taken x-forwarded-for";

// The names of a header's columns, separated by blanks (W3C) or by the separator (Zeek), into
// columns' field numbers.
void nameColumns(std::string_view names, char separator, bool zeek, Columns& columns) {
  Columns named;
  named.separator = columns.separator;
  int number = 0;
  while (!names.empty()) {
    std::size_t end = 0;
    while (end < names.size() && names[end] != separator && (zeek || names[end] != '\t')) ++end;
    const std::string_view name = names.substr(0, end);
    names.remove_prefix(end < names.size() ? end + 1 : end);
    if (name.empty() && !zeek) continue;  // runs of blanks in a W3C header
    if (zeek ? name == "id.orig_h" : equalsIgnoringCase(name, "c-ip")) {
      if (named.address < 0) named.address = number;
    } else if (zeek ? name == "user_agent" : equalsIgnoringCase(name, "cs(User-Agent)")) {
      if (named.agent < 0) named.agent = number;
    } else if (!zeek && (equalsIgnoringCase(name, "x-forwarded-for") || equalsIgnoringCase(name, "cs(X-Forwarded-For)"))) {
      if (named.forwardedFor < 0) named.forwardedFor = number;
    }
    ++number;
  }
  named.count = number;
  columns = named;
}

// Zeek writes its separator as the text "\x09".
char zeekSeparator(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() == 4 && text[0] == '\\' && text[1] == 'x' && hexDigit(text[2]) >= 0 && hexDigit(text[3]) >= 0)
    return static_cast<char>(hexDigit(text[2]) * 16 + hexDigit(text[3]));
  return text.size() == 1 ? text[0] : '\t';
}

}  // namespace

Columns ColumnFormat::initial() const noexcept {
  Columns columns;
  columns.separator = dialect_ == Dialect::kW3c ? ' ' : '\t';
  if (dialect_ == Dialect::kCloudFront) nameColumns(kCloudFrontFields, ' ', false, columns);
  return columns;
}

void ColumnFormat::applyHeader(std::string_view line, Columns& columns) const {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (dialect_ == Dialect::kZeek) {
    // "#separator" stands before the separator is known, with a blank after it.
    if (line.substr(0, 11) == "#separator " || line.substr(0, 11) == "#separator\t") {
      columns.separator = zeekSeparator(line.substr(11));
      return;
    }
    const std::string_view fields = "#fields";
    if (line.size() > fields.size() && line.substr(0, fields.size()) == fields &&
        line[fields.size()] == columns.separator)
      nameColumns(line.substr(fields.size() + 1), columns.separator, true, columns);
    return;
  }
  const std::string_view fields = "#Fields:";
  if (line.size() >= fields.size() && equalsIgnoringCase(line.substr(0, fields.size()), fields))
    nameColumns(line.substr(fields.size()), ' ', false, columns);
}

Columns ColumnFormat::leading(std::string_view text) const {
  Columns columns = initial();
  bool inHeader = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (isHeader(line)) {
      inHeader = true;
      applyHeader(line, columns);
    } else if (inHeader) {
      break;
    }
  }
  return columns;
}

namespace {

// text with every "+" a blank, 16 bytes at a time where SSE2 is there: an IIS browser holds a "+" for
// each of its blanks.
void plusAsBlank(std::string_view text, std::string& out) {
  out.resize(text.size());
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i blank = _mm_set1_epi8(' ');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i isPlus = _mm_cmpeq_epi8(x, plus);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i),
                     _mm_or_si128(_mm_and_si128(isPlus, blank), _mm_andnot_si128(isPlus, x)));
  }
#endif
  for (; i < text.size(); ++i) out[i] = text[i] == '+' ? ' ' : text[i];
}

// The columns of line split at separator up to column last; false when the line has fewer. The
// separators are found 16 bytes a compare, where SSE2 is there, rather than by a search per column.
bool splitColumns(std::string_view line, char separator, const Columns& columns, int last, FieldValues& values,
                  std::string_view& agent) noexcept {
  const char* const end = line.data() + line.size();
  const char* start = line.data();  // of column number
  int number = 0;
  // Ends column number at stop; true when it was the last one asked for.
  const auto endColumn = [&](const char* stop) noexcept {
    const std::string_view value(start, static_cast<std::size_t>(stop - start));
    if (number == columns.address) values.address = value;
    if (number == columns.agent) agent = value;
    if (number == columns.forwardedFor) values.forwardedFor = value;
    start = stop + 1;
    return number++ == last;
  };
  const char* p = line.data();
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(separator);
  for (; end - p >= 16; p += 16) {
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), wanted)));
    for (; bits != 0; bits &= bits - 1)
      if (endColumn(p + __builtin_ctz(bits))) return true;
  }
#endif
  for (; p < end; ++p)
    if (*p == separator && endColumn(p)) return true;
  // The last column ends at the line's end.
  return endColumn(end);
}

}  // namespace

bool ColumnFormat::read(std::string_view line, const Columns& columns, FieldValues& values,
                        std::string& decoded) const {
  if (columns.address < 0 || columns.agent < 0) return false;
  const int last = std::max(std::max(columns.address, columns.agent), columns.forwardedFor);
  std::string_view agent;
  if (!splitColumns(line, columns.separator, columns, last, values, agent)) {
    // A W3C log of another writer may separate its columns by tabs.
    if (dialect_ != Dialect::kW3c || line.find('\t') == std::string_view::npos ||
        !splitColumns(line, '\t', columns, last, values, agent))
      return false;
  }
  // IIS writes a blank of a header as "+", CloudFront %-escapes it (and more): undone, so that a
  // browser reads as other logs write it.
  if (dialect_ == Dialect::kW3c && std::memchr(agent.data(), '+', agent.size()) != nullptr) {
    plusAsBlank(agent, decoded);
    agent = decoded;
  } else if (dialect_ == Dialect::kCloudFront && agent.find('%') != std::string_view::npos) {
    // Decoded it is never longer.
    decoded.resize(agent.size());
    char* out = decoded.data();
    for (std::size_t i = 0; i < agent.size(); ++i) {
      int high, low;
      if (agent[i] == '%' && i + 2 < agent.size() && (high = hexDigit(agent[i + 1])) >= 0 &&
          (low = hexDigit(agent[i + 2])) >= 0) {
        *out++ = static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        *out++ = agent[i];
      }
    }
    decoded.resize(static_cast<std::size_t>(out - decoded.data()));
    agent = decoded;
  }
  values.agent = agent;
  if (columns.forwardedFor >= 0 && values.forwardedFor == "-") values.forwardedFor = {};
  return true;
}

}  // namespace kelvane::logscan_detail
