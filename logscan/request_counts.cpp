// The second reading of the logs, for the requests of each entry.
#include "logscan/request_counts.h"

#include <fcntl.h>

#include <cstring>
#include <unordered_map>

#include "common/line_breaks.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/byte_buffer.h"
#include "logscan/entry_table.h"
#include "logscan/format_guess.h"
#include "logscan/line_reader.h"
#include "logscan/log_input.h"

namespace kelvane {

namespace {

using logscan_detail::ByteBuffer;

constexpr std::size_t kReadBytes = 256 * 1024;

}  // namespace

struct RequestCounts::State {
  LogFormat format;
  LogFormat fileFormat;  // the format of the file being read: told from its first lines, for auto
  std::unique_ptr<logscan_detail::LineReader> reader;
  ByteBuffer entry;
  std::unordered_map<std::string, std::uint64_t, logscan_detail::FoldedTextHash,
                     logscan_detail::SameTextUnderCollation>
      counts;

  explicit State(const LogFormat& f) : format(f) {}

  void addLine(std::string_view line) {
    if (line.empty()) return;
    entry.clear();
    if (!logscan_detail::givesEntry(reader->append(line, line.size(), entry))) return;
    const std::string_view text(entry.data(), entry.size());
    const auto found = counts.find(text);
    if (found != counts.end()) {
      ++found->second;
    } else {
      counts.emplace(std::string(text), 1);
    }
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
  logscan_detail::ByteSource* const source = &sampled;
  ByteBuffer pending;
  bool tooLong = false;  // the pending line passed the chunk's length and is left out
  std::string block(kReadBytes, '\0');
  for (;;) {
    const std::size_t got = source->read(block.data(), block.size());
    const bool atEnd = got == 0;
    pending.append(block.data(), got);
    const char* p = pending.data();
    const char* const end = p + pending.size();
    auto emit = [&](const char* from, const char* to) {
      if (!tooLong) state_->addLine(std::string_view(from, static_cast<std::size_t>(to - from)));
      tooLong = false;
    };
    for (;;) {
      const char* stop = line_breaks::findLogBreak(p, end);
      if (stop == end) break;
      if (*stop == '\0') {
        if (stop != p) emit(p, stop);
        p = line_breaks::afterNulRun(stop, end);
        continue;
      }
      if (line_breaks::mayGoOn(stop, end) && !atEnd) break;  // its LF may be the next byte
      emit(p, stop);
      p = line_breaks::afterBreak(stop, end);
    }
    if (atEnd && p != end) {
      emit(p, end);
      p = end;
    }
    const std::size_t used = static_cast<std::size_t>(p - pending.data());
    const std::size_t rest = pending.size() - used;
    if (used != 0 && rest != 0) std::memmove(pending.data(), p, rest);
    pending.resize(rest);
    if (pending.size() > kLogScanChunkBytes) {
      tooLong = true;
      pending.clear();
    }
    if (atEnd) break;
  }
}

std::uint64_t RequestCounts::requestsOf(std::string_view address, std::string_view browser) const {
  std::string entry;
  entry.reserve(address.size() + 1 + browser.size());
  entry.append(address).append("=").append(browser);
  const auto found = state_->counts.find(std::string_view(entry));
  return found == state_->counts.end() ? 0 : found->second;
}

}  // namespace kelvane
