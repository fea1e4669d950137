// The second reading of the logs, for the requests of each entry.
#include "logscan/request_counts.h"

#include <fcntl.h>

#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/entry_counts.h"
#include "logscan/format_guess.h"
#include "logscan/line_reader.h"
#include "logscan/line_splitter.h"
#include "logscan/log_input.h"

namespace kelvane {

struct RequestCounts::State {
  LogFormat format;
  LogFormat fileFormat;  // the format of the file being read: told from its first lines, for auto
  std::unique_ptr<logscan_detail::LineReader> reader;
  logscan_detail::EntryCounts counts;

  explicit State(const LogFormat& f) : format(f) {}

  void addLine(std::string_view line) {
    if (line.empty()) return;
    logscan_detail::EntryParts entry;
    if (logscan_detail::givesEntry(reader->read(line, line.size(), entry))) counts.add(entry);
  }
};

RequestCounts::RequestCounts(const LogFormat& format) : state_(std::make_unique<State>(format)) {}
RequestCounts::~RequestCounts() = default;

void RequestCounts::addFile(const std::string& path) {
  OpenResult opened = openFile(path, O_RDONLY);
  if (!opened) throw LogLoadError(path, opened.cause.reason());
  const std::unique_ptr<logscan_detail::ByteSource> inner =
      logscan_detail::openDescriptorSource(opened.fd.get(), path, 0);
  // Read as the scan reads it: the format and the columns where it starts from its first bytes.
  logscan_detail::SampledSource sampled(*inner);
  const logscan_detail::InputPlan plan = logscan_detail::planInput(state_->format, sampled.sample(), path);
  state_->fileFormat = plan.format;
  state_->reader = std::make_unique<logscan_detail::LineReader>(state_->fileFormat.compiled());
  if (state_->fileFormat.compiled().kind == logscan_detail::CompiledFormat::Kind::kColumns)
    state_->reader->startColumns(plan.columns);
  logscan_detail::LineSplitter lines;
  std::string block(kLogStreamReadBytes, '\0');
  for (;;) {
    const std::size_t got = sampled.read(block.data(), block.size());
    lines.take(
        block.data(), got, got == 0, [this](std::string_view line) { state_->addLine(line); }, [] {},
        [](std::uint64_t, std::uint64_t) {});
    if (got == 0) break;
  }
}

std::uint64_t RequestCounts::requestsOf(std::string_view address, std::string_view browser) const {
  return state_->counts.countOf({address, browser});
}

}  // namespace kelvane
