// The text list: entries, text form, files and sorting.
#include "common/text_list.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/collation.h"
#include "common/error.h"
#include "common/messages.h"

namespace kelvane {

namespace {

[[noreturn]] void throwCannotOpen(const std::string& path) {
  throw Error(msg::format(msg::kCannotOpenFile, path));
}

// A lease break is announced with SIGIO, whose default action ends the process. The lease is held only
// for an instant, but a writer opening the file in that instant must not kill us, so a default SIGIO is
// ignored once for the whole process. A disposition that someone else set is left alone.
void keepSigioFromKilling() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGIO, &ignore, nullptr);
    }
  });
}

}  // namespace

int openForReadingDenyWriters(const std::string& path) {
  keepSigioFromKilling();
  // O_NONBLOCK so that a FIFO without a writer does not hang the open; reads block again afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throwCannotOpen(path);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    throwCannotOpen(path);
  }
  // Linux has no share modes. A read lease is granted only while no one holds the file open for
  // writing, so a refusal (EAGAIN) is exactly "another process is writing it". Other refusals (not the
  // owner and no CAP_LEASE, a file system without leases, not a regular file) leave the file readable
  // as it stands.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    ::close(fd);
    throwCannotOpen(path);
  }
  return fd;
}

const std::string& TextList::at(int index) const {
  if (index < 0 || index >= count()) throw Error(msg::format(msg::kListIndexOutOfBounds, index));
  return entries_[static_cast<std::size_t>(index)];
}

void TextList::remove(int index) {
  if (index < 0 || index >= count()) return;
  entries_.erase(entries_.begin() + index);
}

bool TextList::contains(std::string_view text) const noexcept {
  return std::find(entries_.begin(), entries_.end(), text) != entries_.end();
}

std::string TextList::text() const {
  std::size_t size = 0;
  for (const auto& e : entries_) size += e.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& e : entries_) {
    out += e;
    out += "\r\n";
  }
  return out;
}

void TextList::setText(std::string_view text) {
  entries_.clear();
  TextSplitter splitter;
  auto add = [this](std::string_view entry) { entries_.emplace_back(entry); };
  splitter.feed(text, add);
  splitter.finish(add);
}

void TextList::loadFromFile(const std::string& path) {
  const int fd = openForReadingDenyWriters(path);
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throwCannotOpen(path);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  setText(content);
}

void TextList::saveToFile(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) throw Error(msg::format(msg::kCannotCreateFile, path));
  const std::string form = text();
  std::size_t done = 0;
  bool failed = false;
  while (done < form.size()) {
    const ssize_t n = ::write(fd, form.data() + done, form.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) failed = true;
  if (failed) throw Error(std::string(msg::kStreamWriteError));
}

void TextList::sort() {
  std::sort(entries_.begin(), entries_.end(), CollationLess{});
}

bool SortedTextList::add(std::string entry) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry, CollationLess{});
  if (it != entries_.end() && collate(*it, entry) == 0) return false;
  entries_.insert(it, std::move(entry));
  return true;
}

}  // namespace kelvane
