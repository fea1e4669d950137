// The literal three passes of the scan.
#include "logscan/tests/reference_scan.h"

#include "common/integer_text.h"

namespace kelvane::testing {

std::string literalTextAfterLastQuote(std::string text) {
  while (text.find('"') != std::string::npos) text.erase(0, text.find('"') + 1);
  return text;
}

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
  work.clear();

  std::vector<std::string> results;
  const std::vector<std::string>& sorted = logEntries.entries();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string address = sorted[i].substr(0, sorted[i].find('='));
    if (work.contains(address)) continue;
    int count = 1;
    for (std::size_t j = i + 1; j < sorted.size(); ++j)
      if (sorted[j].substr(0, sorted[j].find('=')) == address) ++count;
    const int limit = readIntegerText(limitText);
    if (count >= limit) results.push_back(address + " - " + integerText(count));
    work.add(address);
  }
  return results;
}

std::vector<std::string> referenceScanText(std::string_view text, std::string_view limitText) {
  TextList lines;
  lines.setText(text);
  return referenceScan(lines, limitText);
}

}  // namespace kelvane::testing
