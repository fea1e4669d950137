// Follow mode: the reads and the rotation checks of tail -F, and a running count of each address's
// distinct entries.
#include "logscan/log_follow.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/decompression.h"
#include "common/integer_text.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/entry_counts.h"
#include "logscan/folded_hash.h"
#include "logscan/line_reader.h"
#include "logscan/line_splitter.h"
#include "logscan/log_load_error.h"

namespace kelvane {

namespace {

// What the path and the open file tell before a read.
enum class Change { kNone, kReplaced, kTruncated };

// The directory that holds path ("." for a bare name).
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FollowCompressedError::FollowCompressedError(std::string path, std::string format)
    : Error(path + ": " + format), path_(std::move(path)), format_(std::move(format)) {}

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
  bool nulSeen = false;          // in the open file
  // The first bytes of the open file's content, held back until they tell whether it is compressed.
  bool headHeld = true;
  std::string head;
  logscan_detail::LineSplitter lines;  // of the open file
  FileDescriptor wakes;          // inotify on the path's directory, when the system gives one

  std::uint64_t inputs = 0;
  LogInputCounts totals;
  // The distinct entries; their addresses' counts by the addresses as the entries hold them.
  logscan_detail::EntryCounts entries;
  std::unordered_map<std::string_view, std::uint64_t> counts;

  State(std::string p, const LogFormat& f, std::int64_t l, Events e)
      : path(std::move(p)), format(f), reader(format.compiled()), limit(l), events(std::move(e)) {
    totals.countsEvents = format.compiled().countsEvents;
    // Every change in the directory wakes the caller: a write to the file at the path or to the one
    // renamed away from it, and the rename, delete or creation of either.
    wakes.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    constexpr std::uint32_t kChanges =
        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (wakes && ::inotify_add_watch(wakes.get(), directoryOf(path).c_str(), kChanges) < 0) wakes.reset();
  }

  void addLine(std::string_view line) {
    ++totals.lines;
    logscan_detail::EntryParts entry;
    const logscan_detail::LineOutcome made = reader.read(line, line.size(), entry);
    if (made == logscan_detail::LineOutcome::kUnshaped || made == logscan_detail::LineOutcome::kLeftOut)
      ++totals.unshapedLines;
    if (made == logscan_detail::LineOutcome::kOtherEvent) ++totals.otherEvents;
    if (!logscan_detail::givesEntry(made)) return;
    if (events.entry)
      events.entry(entry.address, logscan_detail::entryHash(logscan_detail::foldedHash(entry.address),
                                                            logscan_detail::foldedHash(entry.key)));
    const logscan_detail::EntryCounts::Added added = entries.add(entry);
    if (added.count != 1) return;
    const std::string_view address = added.held.address;
    const std::uint64_t count = ++counts[address];
    if (count == static_cast<std::uint64_t>(limit < 1 ? 1 : limit) && events.listed) events.listed(address, count);
  }

  void nulAt(std::uint64_t at, std::uint64_t run) {
    totals.nulBytes += run;
    if (totals.firstNul == LogInputCounts::kNoNul) totals.firstNul = at;
    if (!nulSeen && events.firstNul) events.firstNul(path, at);
    nulSeen = true;
  }

  // Takes the lines that bytes end; a line left out by its length counts among the unshaped.
  void take(const char* bytes, std::size_t size, bool atEnd) {
    lines.take(
        bytes, size, atEnd, [this](std::string_view line) { addLine(line); },
        [this] {
          ++totals.lines;
          ++totals.unshapedLines;
        },
        [this](std::uint64_t at, std::uint64_t run) { nulAt(at, run); });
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
    ++inputs;
    startOver();
    return true;
  }

  // The open file is read from its start, as content of its own.
  void startOver() {
    offset = 0;
    lines.restart();
    nulSeen = false;
    headHeld = true;
    head.clear();
  }

  // Whether the path now names another file, or the open file is shorter than what was read of it.
  // A path that names nothing (deleted, renamed away and not made again yet) is no change: the open
  // file may still be written.
  Change change() const {
    struct stat atPath {};
    if (::stat(path.c_str(), &atPath) == 0 && (atPath.st_dev != device || atPath.st_ino != inode)) return Change::kReplaced;
    struct stat open {};
    if (::fstat(fd.get(), &open) == 0 && static_cast<std::uint64_t>(open.st_size) < offset) return Change::kTruncated;
    return Change::kNone;
  }

  // Bytes just read from the open file; its first few wait until they tell whether it is compressed.
  void takeRead(const char* bytes, std::size_t size) {
    if (!headHeld) {
      take(bytes, size, false);
      return;
    }
    head.append(bytes, size);
    if (head.size() >= kCompressionMagicBytes) releaseHead();
  }

  // Raises FollowCompressedError when the held head is compressed content, else takes its lines.
  void releaseHead() {
    headHeld = false;
    const Compression compression =
        compressionOf(reinterpret_cast<const unsigned char*>(head.data()), std::min(head.size(), kCompressionMagicBytes));
    if (compression != Compression::kNone) throw FollowCompressedError(path, makeDecoder(compression)->name());
    const std::string held = std::move(head);
    head.clear();
    take(held.data(), held.size(), false);
  }

  // The end of the open file's text: its last line counts.
  void endFile() {
    if (headHeld) releaseHead();
    take(nullptr, 0, true);
  }

  // One read of the open file; the bytes read.
  std::size_t readOnce() {
    char buffer[kLogStreamReadBytes];
    const IoResult r = readSome(fd.get(), buffer, sizeof buffer);
    if (!r.ok()) throw LogLoadError(path, std::strerror(r.error));
    offset += r.bytes;
    totals.bytes += r.bytes;
    takeRead(buffer, r.bytes);
    return r.bytes;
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
  std::uint64_t got = 0;
  bool changed = false;  // a rotation or truncation was followed, which is news even with no byte read
  while (got < maxBytes) {
    const Change change = s.change();
    std::size_t read = 0;
    if (change == Change::kReplaced) {
      // Renamed away or deleted, and another file at the path: the old file is read to its end first,
      // a read at a time (the check above is made again before each), then the new one from its start.
      read = s.readOnce();
      if (read == 0) {
        s.endFile();
        s.fd = FileDescriptor();
        changed = true;
        if (!s.openAt()) break;  // gone again since the check
        continue;
      }
    } else {
      if (change == Change::kTruncated) {
        // Cut short: the text held back is gone with it; what is there now is read from the start.
        s.endFile();
        if (::lseek(s.fd.get(), 0, SEEK_SET) != 0) throw LogLoadError(s.path, std::strerror(errno));
        s.startOver();
        changed = true;
      }
      read = s.readOnce();
      if (read == 0) break;
    }
    got += read;
  }
  return got + (changed ? 1 : 0);
}

void LogFollower::finish() {
  if (state_->fd.valid()) state_->endFile();
}

int LogFollower::wakeDescriptor() const noexcept { return state_->wakes.get(); }

void LogFollower::drainWakes() noexcept {
  if (!state_->wakes) return;
  alignas(inotify_event) char events[4096];
  while (::read(state_->wakes.get(), events, sizeof events) > 0) {
  }
}

std::uint64_t LogFollower::inputs() const noexcept { return state_->inputs; }

const LogInputCounts& LogFollower::totals() const noexcept { return state_->totals; }

}  // namespace kelvane
