// The metrics page.
#include "cli/serve/metrics.h"

#include <charconv>
#include <string_view>

namespace kelvane {

namespace {

// Opens a metric family; its samples must follow directly under the same name. The help text goes
// in as it is, without escaping, so it must hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// labels comes with its braces and quotes already in place and is joined straight to the name, as
// in kelvane_addresses{verdict="nat"} 3; when empty, the line is just name and value.
void sample(std::string& out, std::string_view name, std::uint64_t value, std::string_view labels = {}) {
  out.append(name).append(labels).append(" ").append(std::to_string(value)).append("\n");
}

// to_chars gives the shortest text that reads back as the same double, whatever the locale. It
// writes no terminating zero, so the append is bounded by end; 32 characters hold the longest such
// double.
void sample(std::string& out, std::string_view name, double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(name).append(" ").append(text, end).append("\n");
}

// A label value as the format quotes it: backslash, quote and line break escaped.
std::string labelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Only the backslash is added here; the character itself follows at the end of the loop body.
    // A line break is replaced outright, so it must skip that append: a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Looks up with find because the map is const and a missing word must read as 0 without being
// inserted.
std::uint64_t countOf(const std::map<std::string, std::uint64_t>& counts, const char* word) {
  const auto found = counts.find(word);
  return found == counts.end() ? 0 : found->second;
}

// A family with one sample per verdict word, 0 for a word that counts has not.
void byVerdict(std::string& out, std::string_view name, std::string_view type, std::string_view help,
               const std::map<std::string, std::uint64_t>& counts) {
  family(out, name, type, help);
  // Walks the fixed word list, not the map, so the order of samples stays the same on every page
  // and a key of counts outside kVerdictWords is not shown.
  for (const char* word : kVerdictWords) sample(out, name, countOf(counts, word), "{verdict=\"" + labelValue(word) + "\"}");
}

}  // namespace

std::string metricsText(const ServeMetrics& m) {
  std::string out;
  // One sample each, in the order of the page.
  const struct {
    std::string_view name, type, help;
    std::uint64_t value;
  } counts[] = {
      {"kelvane_datagrams_received_total", "counter", "IPv4 datagrams the watch took, every interface.", m.datagrams},
      {"kelvane_flows_received_total", "counter", "Flow records received.", m.flows},
      {"kelvane_dropped_by_kernel_total", "counter",
       "Frames the kernel dropped for lack of room in the capture rings, as they last counted them.", m.dropped},
      {"kelvane_suspect_datagrams_total", "counter", "Datagrams whose TTL is not a good one.", m.suspects},
      {"kelvane_addresses_held", "gauge", "Source addresses with evidence in the window.", m.addresses},
      {"kelvane_addresses_listed", "gauge",
       "Source addresses with more suspect datagrams in the window than the limit, as watch lists them.", m.listed},
  };
  for (const auto& c : counts) {
    family(out, c.name, c.type, c.help);
    sample(out, c.name, c.value);
  }
  byVerdict(out, "kelvane_addresses", "gauge", "Source addresses of the last review by verdict.", m.verdicts);
  byVerdict(out, "kelvane_verdict_changes_total", "counter", "Events written, by the verdict an address changed to.",
            m.events);
  family(out, "kelvane_log_lines_read_total", "counter", "Lines read of the followed access logs.");
  sample(out, "kelvane_log_lines_read_total", m.logLines);
  family(out, "kelvane_evidence_table_fill_ratio", "gauge",
         "Addresses of the fullest live evidence table over its bound, 0 to 1.");
  sample(out, "kelvane_evidence_table_fill_ratio", m.evidenceFill);
  family(out, "kelvane_reviews_total", "counter", "Reviews of the evidence run (every 5 seconds).");
  sample(out, "kelvane_reviews_total", m.reviews);
  family(out, "kelvane_last_review_timestamp_seconds", "gauge", "When the last review ran, Unix time.");
  // Nanoseconds to seconds with the fraction kept: 1500000000 becomes 1.5. Before the first review
  // the field is 0, and so is the sample.
  sample(out, "kelvane_last_review_timestamp_seconds", static_cast<double>(m.lastReviewNs) / 1e9);
  family(out, "kelvane_build_info", "gauge", "The program's version; always 1.");
  // The value is fixed because the version travels in the label. Passing labels selects the
  // integer overload, the only one that takes them.
  sample(out, "kelvane_build_info", 1, "{version=\"" + labelValue(m.version) + "\"}");
  return out;
}

}  // namespace kelvane
