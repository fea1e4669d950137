// Telling a log's format from its first lines.
#include "logscan/format_guess.h"

#include <cstddef>

#include "common/tunables.h"
#include "logscan/field_format.h"
#include "logscan/forwarded.h"
#include "logscan/line_reader.h"
#include "logscan/log_load_error.h"
#include "logscan/log_format.h"
#include "logscan/token_format.h"

namespace kelvane::logscan_detail {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

// The next line of text (its break taken off), moving text past it.
std::string_view nextLine(std::string_view& text) noexcept {
  const std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view token(std::string_view line, unsigned number) noexcept {
  for (unsigned i = 0; i < number; ++i) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    line.remove_prefix(blank + 1);
  }
  return line.substr(0, line.find(' '));
}

// 2026-12-18T10:00:00.123456Z, as the balancers write their times.
bool isIsoTime(std::string_view text) noexcept {
  return text.size() >= 20 && text[4] == '-' && text[10] == 'T' && text.back() == 'Z';
}

bool isBalancerType(std::string_view text) noexcept {
  return text == "http" || text == "https" || text == "h2" || text == "grpcs" || text == "ws" || text == "wss";
}

// The format of one JSON line by its keys.
std::string_view jsonFormat(std::string_view line) noexcept {
  if (contains(line, "\"event_type\"")) return "suricata";
  if (contains(line, "\"id.orig_h\"")) return "zeek";
  if (contains(line, "\"ClientHost\"")) return "traefik";
  if (contains(line, "\"http.log.access") || (contains(line, "\"request\"") && contains(line, "\"remote_ip\"")))
    return "caddy";
  return "json";
}

// Whether a token before the first quote is HAProxy's client, address:port followed by the accept date
// in brackets. Its own lines without captures (a connection closed before its request, "<BADREQ>",
// often the first of a log) tell the format as well as its requests do.
bool hasHaproxyClient(std::string_view line) noexcept {
  line = line.substr(0, line.find('"'));
  for (std::size_t at = 0;;) {
    const std::size_t blank = line.find(' ', at);
    if (blank == std::string_view::npos || blank + 1 >= line.size()) return false;
    if (line[blank + 1] == '[' && blank > at) {
      const std::string_view address = addressBeforePort(withoutPriority(line.substr(at, blank - at)));
      if (!address.empty() && isAddressText(address)) return true;
    }
    at = blank + 1;
  }
}

// The format of one line of text, or "" when it is none of the known ones but combined.
std::string_view textFormat(std::string_view line) {
  const std::string_view first = token(line, 0);
  if (isBalancerType(first) && isIsoTime(token(line, 1)) && !addressBeforePort(token(line, 3)).empty()) return "alb";
  if (isIsoTime(first) && !addressBeforePort(token(line, 2)).empty()) return "elb";
  if (hasHaproxyClient(line) || contains(line, " haproxy[")) return "haproxy";
  FieldValues values;
  static const LogFormat traefik([] {
    LogFormatOptions o;
    o.format = "traefik";
    return o;
  }());
  if (traefik.compiled().fields.read(line, values)) return "traefik";
  static const LogFormat vhost([] {
    LogFormatOptions o;
    o.format = "vhost_combined";
    return o;
  }());
  if (vhost.compiled().fields.read(line, values) && isAddressText(values.address)) return "vhost_combined";
  return "";
}

// Whether text (the default rule's browser) is numbers and timings alone: " rt=0.00", " 0.002 17",
// " 35ms".
bool isNumeric(std::string_view text) noexcept {
  bool digit = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    // name= before a value
    std::size_t j = i;
    while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || text[j] == '_')) ++j;
    if (j < text.size() && text[j] == '=' && j > i) i = j + 1;
    if (i < text.size() && text[i] == '-' && (i + 1 == text.size() || text[i + 1] == ' ')) {
      ++i;  // a value not there
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.' || text[i] == ',')) ++i;
    if (i == start) return false;
    digit = true;
    // A unit: ms, s, us.
    while (i < text.size() && (text[i] == 'm' || text[i] == 's' || text[i] == 'u')) ++i;
    if (i < text.size() && text[i] != ' ' && text[i] != '\t') return false;
  }
  return digit;
}

}  // namespace

std::string_view guessLogFormat(std::string_view sample) {
  std::string_view rest = sample;
  bool w3cHeader = false;
  for (std::size_t looked = 0; !rest.empty() && looked < kLogFormatGuessLines; ++looked) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) continue;
    if (startsWith(line, "#Fields:")) return contains(line, "x-edge-location") ? "cloudfront" : "w3c";
    if (startsWith(line, "#separator") || startsWith(line, "#fields")) return "zeek";
    if (startsWith(line, "#Version:") || startsWith(line, "#Software:") || startsWith(line, "#Date:") ||
        startsWith(line, "#Start-Date:") || startsWith(line, "#Remark:"))
      w3cHeader = true;
    if (line.front() == '#') continue;
    if (w3cHeader) return "w3c";
    if (line.front() == '{') return jsonFormat(line);
    const std::string_view text = textFormat(line);
    return text.empty() ? "combined" : text;
  }
  return w3cHeader ? "w3c" : "combined";
}

ShapeSigns shapeSigns(std::string_view sample) {
  ShapeSigns signs;
  const std::string_view guessed = guessLogFormat(sample);
  if (guessed != "combined") {
    signs.looksLike = std::string(guessed);
    return signs;
  }
  std::size_t lines = 0, noAddress = 0, numeric = 0;
  std::string_view rest = sample;
  while (!rest.empty() && lines < kLogFormatGuessLines) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) continue;
    ++lines;
    const std::string_view first = line.substr(0, line.find(' '));
    if (!isAddressText(first)) {
      ++noAddress;
      if (signs.firstFieldNoAddress.empty()) signs.firstFieldNoAddress = std::string(first.substr(0, 40));
    }
    // What the default rule takes for the browser: the text after the last quote (less the line's
    // last byte); where a quote ends the line, the quoted text before it.
    const std::size_t last = line.rfind('"');
    std::string_view tail;
    if (last != std::string_view::npos && last + 1 < line.size()) {
      tail = line.substr(last + 1);
    } else if (last != std::string_view::npos) {
      const std::size_t before = line.substr(0, last).rfind('"');
      if (before != std::string_view::npos) tail = line.substr(before + 1, last - before - 1);
    }
    if (isNumeric(tail)) {
      ++numeric;
      if (signs.numericBrowser.empty()) signs.numericBrowser = std::string(tail.substr(0, 40));
    }
  }
  // Most: more than half of the lines looked at.
  if (noAddress * 2 <= lines) signs.firstFieldNoAddress.clear();
  if (numeric * 2 <= lines) signs.numericBrowser.clear();
  return signs;
}

InputPlan planInput(const LogFormat& format, std::string_view sample, const std::string& name) {
  InputPlan plan;
  try {
    plan.format = format.forInput(sample);
  } catch (const LogFormatError& e) {
    throw LogLoadError(name, e.what());
  }
  const CompiledFormat& compiled = plan.format.compiled();
  if (compiled.kind == CompiledFormat::Kind::kColumns) plan.columns = compiled.columns.leading(sample);
  if (compiled.kind == CompiledFormat::Kind::kCombined) plan.signs = shapeSigns(sample);
  return plan;
}

}  // namespace kelvane::logscan_detail
