// Writing records as tab-separated fields and as JSON Lines.
#include "cli/record_format.h"

namespace kelvane::cli {

// Joins a record's fields into one line, passing the address and agents through the chosen form's
// own text function, while TSV takes the time as it stands. Every format but kTsv gives JSON,
// kText included. A present but empty agents list adds nothing to TSV and "agents":[] to JSON.
std::string recordLine(Format format, const Record& record) {
  std::string line;
  if (format == Format::kTsv) {
    line = tsvField(record.address);
    line += '\t';
    line += std::to_string(record.count);
    if (!record.time.empty()) line += '\t' + record.time;
    if (record.agents)
      for (const std::string& agent : *record.agents) line += '\t' + tsvField(agent);
    return line;
  }
  line = "{\"address\":" + jsonString(record.address) + ",\"count\":" + std::to_string(record.count);
  if (!record.time.empty()) line += ",\"time\":" + jsonString(record.time);
  if (record.agents) {
    line += ",\"agents\":[";
    for (std::size_t i = 0; i < record.agents->size(); ++i) {
      if (i != 0) line += ',';
      line += jsonString((*record.agents)[i]);
    }
    line += ']';
  }
  line += '}';
  return line;
}

}  // namespace kelvane::cli
