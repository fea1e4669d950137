// The scan's three passes over text lists, written out plainly.
#include "logscan/tests/reference_scan.h"

#include "common/integer_text.h"

#include <iterator>

namespace kelvane::testing {

// Cuts through the first quote until none is left: a"b"c becomes b"c, then c. Text without a quote
// comes back whole, and text ending in one comes back empty.
std::string literalTextAfterLastQuote(std::string text) {
  while (text.find('"') != std::string::npos) text.erase(0, text.find('"') + 1);
  return text;
}

// Turns each line into an "address=key" entry, dedupes the entries by sorting them, then counts
// the entries left for each address.
std::vector<std::string> referenceScan(const TextList& lines, std::string_view limitText) {
  TextList work;
  for (const std::string& line : lines.entries()) {
    const std::size_t blank = line.find(' ');
    const std::string address = blank == std::string::npos ? std::string() : line.substr(0, blank);
    const std::string key = literalTextAfterLastQuote(line.substr(0, line.empty() ? 0 : line.size() - 1));
    work.add(address + "=" + key);
  }
  SortedTextList logEntries;
  for (const std::string& entry : work.entries()) logEntries.add(entry);
  // From here on the list holds the addresses already counted.
  work.clear();

  std::vector<std::string> results;
  const std::vector<std::string>& sorted = logEntries.entries();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // An address containing "=" is cut at its first one, so a=b counts as a.
    const std::string address = sorted[i].substr(0, sorted[i].find('='));
    if (work.contains(address)) continue;
    int count = 1;
    // Runs to the end of the list, since entries of one address need not be adjacent: the order
    // ignores letter case, so host=B can stand between Host=A and Host=C.
    for (std::size_t j = i + 1; j < sorted.size(); ++j)
      if (sorted[j].substr(0, sorted[j].find('=')) == address) ++count;
    // Read inside the loop, so a bad limit raises at the first address but goes unnoticed when
    // there are no entries.
    const int limit = readIntegerText(limitText);
    if (count >= limit) results.push_back(address + " - " + integerText(count));
    work.add(address);
  }
  return results;
}

// Splits the text at each run of NULs and breaks every piece into lines by itself, so a NUL ends
// its line and the run adds none.
TextList referenceLogLines(std::string_view text) {
  TextList lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    TextList piece;
    piece.setText(text.substr(start, nul - start));
    for (const std::string& line : piece.entries()) lines.add(line);
    while (nul < text.size() && text[nul] == '\0') ++nul;
    if (nul >= text.size()) break;
    start = nul;
  }
  return lines;
}

std::vector<std::string> referenceScanText(std::string_view text, std::string_view limitText) {
  return referenceScan(referenceLogLines(text), limitText);
}

// Random logs built from pieces that exercise the rules: letter case, "=", blanks, quotes, line ends,
// bytes above 127 and the odd NUL.
std::string randomLog(std::mt19937& rng, int lines) {
  static const char* const addresses[] = {"10.0.0.1", "10.0.0.10", "10.0.0.2", "10.0.0.12", "1.2.3.4",
                                          "11.2.3.4", "Host", "host", "HOST", "a=b", "a", "=", "",
                                          "x\xe9", "X\xe9", "\xc9x"};
  static const char* const agents[] = {"Mozilla/5.0", "mozilla/5.0", "MOZILLA/5.0", "curl/8.0", "Curl/8.0",
                                       "-", "", "Bot \\\"q\\\" 1", "bot \\\"Q\\\" 1", "a=b", "\xe9t\xe9",
                                       "\xc9t\xc9", " spaced ", "Opera"};
  // LF stands twice, so about half the lines end in it.
  static const char* const ends[] = {"\n", "\r\n", "\r", "\n"};
  auto pick = [&rng](auto& array) {
    return array[std::uniform_int_distribution<std::size_t>(0, std::size(array) - 1)(rng)];
  };
  std::string log;
  for (int i = 0; i < lines; ++i) {
    // Cases 0 to 4 come up once in twenty each, the ordinary combined line in the other fifteen.
    switch (std::uniform_int_distribution<int>(0, 19)(rng)) {
      case 0: break;                                              // an empty line
      case 1: log += std::string(" ") + pick(agents); break;      // a leading blank
      case 2: log += std::string(pick(agents)) + "\"x\""; break;  // no blank
      case 3: log += std::string(pick(addresses)) + " - - \"GET / HTTP/1.0\" 200 23" + pick(agents); break;
      case 4: log += std::string(pick(addresses)) + " " + pick(agents); break;  // no quote
      default: {
        log += std::string(pick(addresses)) + " - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"" +
               pick(agents) + "\"";
      }
    }
    log += pick(ends);
  }
  if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
    log.insert(std::uniform_int_distribution<std::size_t>(0, log.size())(rng), 1, '\0');
  // Half the logs lose their last character, which can leave the last line without a break or turn
  // its CR LF into CR.
  if (!log.empty() && std::uniform_int_distribution<int>(0, 1)(rng) == 0) log.pop_back();
  return log;
}

}  // namespace kelvane::testing
