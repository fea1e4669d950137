// Follow mode: the reads and the rotation checks of tail -F, and a running count of each address's
// distinct entries.
#include "logscan/log_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/integer_text.h"
#include "common/line_breaks.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/byte_buffer.h"
#include "logscan/entry_table.h"
#include "logscan/line_reader.h"
#include "logscan/log_load_error.h"

namespace kelvane {

namespace {

using logscan_detail::ByteBuffer;

constexpr std::size_t kReadBytes = 256 * 1024;

}  // namespace

struct LogFollower::State {
  std::string path;
  LogFormat format;
  logscan_detail::LineReader reader;
  std::int64_t limit;
  Events events;

  FileDescriptor fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t offset = 0;      // read so far in the open file
  std::uint64_t lineOffset = 0;  // where pending starts in the file
  bool nulSeen = false;          // in the open file
  bool tooLong = false;          // the pending line passed the length limit and is left out
  ByteBuffer pending;            // the start of a line not yet ended
  ByteBuffer entry;

  std::uint64_t inputs = 0;
  LogInputCounts totals;
  // The distinct entries; texts held by the set, views of them by the addresses' counts.
  std::unordered_set<std::string, logscan_detail::FoldedTextHash, logscan_detail::SameTextUnderCollation> entries;
  std::unordered_map<std::string_view, std::uint64_t> counts;

  State(std::string p, const LogFormat& f, std::int64_t l, Events e)
      : path(std::move(p)), format(f), reader(format.compiled()), limit(l), events(std::move(e)) {
    totals.countsEvents = format.compiled().countsEvents;
  }

  void addLine(std::string_view line) {
    ++totals.lines;
    entry.clear();
    const logscan_detail::LineOutcome made = reader.append(line, line.size(), entry);
    if (made == logscan_detail::LineOutcome::kUnshaped || made == logscan_detail::LineOutcome::kLeftOut)
      ++totals.unshapedLines;
    if (made == logscan_detail::LineOutcome::kOtherEvent) ++totals.otherEvents;
    if (!logscan_detail::givesEntry(made)) return;
    const std::string_view text(entry.data(), entry.size());
    if (entries.find(text) != entries.end()) return;
    const auto at = entries.emplace(text).first;
    const std::string_view address = logscan_detail::entryAddress(*at);
    const std::uint64_t count = ++counts[address];
    if (count == static_cast<std::uint64_t>(limit < 1 ? 1 : limit) && events.listed) events.listed(address, count);
  }

  void nulAt(std::uint64_t at, std::uint64_t run) {
    totals.nulBytes += run;
    if (totals.firstNul == LogInputCounts::kNoNul) totals.firstNul = at;
    if (!nulSeen && events.firstNul) events.firstNul(path, at);
    nulSeen = true;
  }

  // Takes the lines that bytes (read at lineOffset + pending's size) ends, keeps the rest pending.
  void take(const char* bytes, std::size_t size, bool atEnd) {
    pending.append(bytes, size);
    const char* p = pending.data();
    const char* const end = p + pending.size();
    for (;;) {
      const char* stop = line_breaks::findLogBreak(p, end);
      if (stop == end) break;
      if (*stop == '\0') {
        if (stop != p) emit(p, stop);
        const char* after = line_breaks::afterNulRun(stop, end);
        nulAt(lineOffset + static_cast<std::uint64_t>(stop - pending.data()), static_cast<std::uint64_t>(after - stop));
        p = after;
        continue;
      }
      // A CR at the end: its LF may be the next byte written.
      if (line_breaks::mayGoOn(stop, end) && !atEnd) break;
      emit(p, stop);
      p = line_breaks::afterBreak(stop, end);
    }
    if (atEnd && p != end) {
      emit(p, end);
      p = end;
    }
    const std::size_t used = static_cast<std::size_t>(p - pending.data());
    lineOffset += used;
    const std::size_t rest = pending.size() - used;
    if (used != 0 && rest != 0) std::memmove(pending.data(), p, rest);
    pending.resize(rest);
    // A line that never ends must not hold memory without bound: it is left out.
    if (pending.size() > kLogScanChunkBytes) {
      tooLong = true;
      lineOffset += pending.size();
      pending.clear();
    }
  }

  void emit(const char* from, const char* to) {
    // Left out by its length alone, not by how the reads cut it, so that the writer's timing cannot matter.
    if (tooLong || static_cast<std::size_t>(to - from) > kLogScanChunkBytes) {
      ++totals.lines;
      ++totals.unshapedLines;
      tooLong = false;
      return;
    }
    addLine(std::string_view(from, static_cast<std::size_t>(to - from)));
  }

  bool openAt() {
    OpenResult opened = openFile(path, O_RDONLY);
    if (!opened) {
      if (opened.cause.code == ENOENT) return false;
      throw LogLoadError(path, opened.cause.reason());
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) throw LogLoadError(path, std::strerror(errno));
    fd = std::move(opened.fd);
    device = st.st_dev;
    inode = st.st_ino;
    offset = 0;
    lineOffset = 0;
    nulSeen = false;
    ++inputs;
    return true;
  }

  // The end of the open file's text: its last line counts.
  void endFile() {
    take(nullptr, 0, true);
    tooLong = false;
  }

  std::uint64_t readNew(std::uint64_t maxBytes) {
    std::uint64_t got = 0;
    char buffer[kReadBytes];
    while (got < maxBytes) {
      const IoResult r = readSome(fd.get(), buffer, sizeof buffer);
      if (!r.ok()) throw LogLoadError(path, std::strerror(r.error));
      if (r.bytes == 0) break;
      offset += r.bytes;
      totals.bytes += r.bytes;
      got += r.bytes;
      take(buffer, r.bytes, false);
    }
    return got;
  }
};

LogFollower::LogFollower(std::string path, const LogFormat& format, std::int64_t limit, Events events)
    : state_(std::make_unique<State>(std::move(path), format, limit, std::move(events))) {
  state_->totals.name = state_->path;
}

LogFollower::~LogFollower() = default;

bool LogFollower::open() { return state_->fd.valid() || state_->openAt(); }

std::uint64_t LogFollower::poll(std::uint64_t maxBytes) {
  State& s = *state_;
  if (!s.fd.valid() && !s.openAt()) return 0;
  const std::uint64_t got = s.readNew(maxBytes);
  if (got != 0) return got;
  // At the end: has the path been given another file, or this one been cut short?
  struct stat atPath {};
  if (::stat(s.path.c_str(), &atPath) == 0 && (atPath.st_dev != s.device || atPath.st_ino != s.inode)) {
    // Renamed away: what was written to the old file before the switch is read first.
    const std::uint64_t last = s.readNew(~std::uint64_t{0});
    s.endFile();
    s.fd = FileDescriptor();
    return last + (s.openAt() ? s.readNew(maxBytes) : 0) + 1;
  }
  struct stat open {};
  if (::fstat(s.fd.get(), &open) == 0 && static_cast<std::uint64_t>(open.st_size) < s.offset) {
    // Truncated: the text held back is gone with it; what is there now is read from the start.
    s.endFile();
    ::lseek(s.fd.get(), 0, SEEK_SET);
    s.offset = 0;
    s.lineOffset = 0;
    s.nulSeen = false;
    return s.readNew(maxBytes) + 1;
  }
  return 0;
}

void LogFollower::finish() {
  if (state_->fd.valid()) state_->endFile();
}

std::uint64_t LogFollower::inputs() const noexcept { return state_->inputs; }

const LogInputCounts& LogFollower::totals() const noexcept { return state_->totals; }

}  // namespace kelvane
