// Fuzz target: a text read back as a text list, whole and fed in pieces, against a plain reading.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_list.h"
#include "fuzz/fuzz_check.h"

namespace {

// The reading stated as one walk over the whole text: an entry runs up to a CR, LF or NUL; one CR, then
// one LF, are skipped after it; a NUL where an entry would begin ends the text.
std::vector<std::string> plainReading(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\0') {
    std::size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n' && text[j] != '\0') ++j;
    out.emplace_back(text.substr(i, j - i));
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') ++j;
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // The first bytes choose where the pieces end; the rest is the text.
  std::vector<std::size_t> cuts;
  const std::size_t pieces = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t k = 0; k < pieces; ++k) cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string text = provider.ConsumeRemainingBytesAsString();

  kelvane::TextList whole;
  whole.setText(text);
  FUZZ_CHECK(whole.entries() == plainReading(text));

  // The same text in pieces (empty pieces included) gives the same entries.
  std::vector<std::string> fed;
  auto add = [&fed](std::string_view entry) { fed.emplace_back(entry); };
  kelvane::TextSplitter splitter;
  std::size_t at = 0;
  bool going = true;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, text.size() - at);
    going = splitter.feed(std::string_view(text).substr(at, n), add);
    at += n;
  }
  if (going) going = splitter.feed(std::string_view(text).substr(at), add);
  splitter.finish(add);
  FUZZ_CHECK(fed == whole.entries());
  FUZZ_CHECK(going == (text.find('\0') == std::string::npos));
  FUZZ_CHECK(splitter.ended() == !going);

  // Entries never hold a line break or a NUL, so the text form reads back to the same list.
  kelvane::TextList again;
  again.setText(whole.text());
  FUZZ_CHECK(again == whole);
  return 0;
}
