// Fuzz target: the HTML report's escaping. Any bytes as HTML text give valid UTF-8 with no markup
// character left and every & a reference; any bytes as a JSON string made safe for a <script> element
// hold no < > & and no line or paragraph separator, and still mean what the JSON string meant.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/record_format.h"
#include "cli/report_html.h"
#include "common/json_text.h"
#include "common/text_escape.h"
#include "fuzz/fuzz_check.h"

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = kelvane::utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string html = kelvane::cli::htmlText(text);
  FUZZ_CHECK(validUtf8(html));
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    FUZZ_CHECK(b != 0x7F);
    if (c != '&') continue;
    const std::string_view rest = std::string_view(html).substr(i);
    FUZZ_CHECK(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
               rest.starts_with("&quot;") || rest.starts_with("&#39;"));
  }

  const std::string json = kelvane::jsonString(text);
  const std::string safe = kelvane::cli::scriptSafeJson(json);
  FUZZ_CHECK(safe.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(safe.find("\xE2\x80\xA8") == std::string::npos && safe.find("\xE2\x80\xA9") == std::string::npos);
  FUZZ_CHECK(nlohmann::json::parse(safe) == nlohmann::json::parse(json));
  return 0;
}
