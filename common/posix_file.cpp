// The file layer: descriptors, reads, writes and the open that refuses writers.
#include "common/posix_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/messages.h"
#include "common/tunables.h"

namespace kelvane {

bool FileCause::heldForWriting() const noexcept { return step == FileStep::kLease && code == EAGAIN; }

std::string FileCause::reason() const {
  if (heldForWriting()) return std::string(msg::kHeldForWriting);
  return std::strerror(code);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int FileDescriptor::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails, EINTR included: it must not be closed again.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

namespace {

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

OpenResult failed(FileStep step, int code) { return OpenResult{FileDescriptor(), FileCause{step, code}}; }

}  // namespace

OpenResult openFile(const std::string& path, int flags, mode_t mode) noexcept {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return failed(FileStep::kOpen, errno);
  return OpenResult{FileDescriptor(fd), FileCause{}};
}

OpenResult tryOpenDenyingWriters(const std::string& path) {
  keepSigioFromKilling();
  // O_NONBLOCK so that a FIFO without a writer does not hang the open; reads block again afterwards.
  OpenResult opened = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return opened;
  const int fd = opened.fd.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return failed(FileStep::kOpen, errno);
  // A read lease is granted only while no one holds the file open for writing, so a refusal with
  // EAGAIN is exactly "another process is writing it". Other refusals leave the file readable.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN) {
    return failed(FileStep::kLease, EAGAIN);
  }
  return opened;
}

FileDescriptor openDenyingWriters(const std::string& path) {
  OpenResult opened = tryOpenDenyingWriters(path);
  if (!opened) throw FileError(msg::format(msg::kCannotOpenFile, path), path, opened.cause);
  return std::move(opened.fd);
}


IoResult readSome(int fd, void* buffer, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return IoResult{0, errno};
  }
}

IoResult readSomeAt(int fd, void* buffer, std::size_t size, off_t offset) noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return IoResult{0, errno};
  }
}

IoResult readAll(int fd, std::string& out) {
  IoResult total;
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kReadAllStepBytes);
    const IoResult got = readSome(fd, out.data() + at, kReadAllStepBytes);
    out.resize(at + got.bytes);
    total.bytes += got.bytes;
    if (!got.ok()) {
      total.error = got.error;
      return total;
    }
    if (got.bytes == 0) return total;
  }
}

namespace {

// Writes bytes with write, or with pwrite from *offset.
IoResult writeFrom(int fd, std::string_view bytes, const off_t* offset) noexcept {
  IoResult total;
  while (total.bytes < bytes.size()) {
    const char* const data = bytes.data() + total.bytes;
    const std::size_t size = bytes.size() - total.bytes;
    const ssize_t n = offset ? ::pwrite(fd, data, size, *offset + static_cast<off_t>(total.bytes))
                             : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      total.error = n < 0 ? errno : EIO;
      return total;
    }
    total.bytes += static_cast<std::size_t>(n);
  }
  return total;
}

}  // namespace

IoResult writeAll(int fd, std::string_view bytes) noexcept { return writeFrom(fd, bytes, nullptr); }

IoResult writeAllAt(int fd, std::string_view bytes, off_t offset) noexcept {
  return writeFrom(fd, bytes, &offset);
}

int reserveBlocks(int fd, off_t offset, off_t length) noexcept {
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0 || errno == EOPNOTSUPP) return 0;
  return errno;
}

}  // namespace kelvane
