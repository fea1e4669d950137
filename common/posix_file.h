// Every system call on files and descriptors: an owned descriptor, reads and writes that survive
// signals, the open that refuses a file held open for writing, and the error that says why a file
// failed, so that no caller has to touch the file again to find out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace kelvane {

// What was being done when a file operation failed.
enum class FileStep {
  kOpen,     // open(2), and setting the new descriptor's flags
  kLease,    // the read lease that refuses writers; EAGAIN means another process is writing the file
  kRead,
  kWrite,
  kReserve,  // taking the blocks a growing file needs before any byte of it changes
  kResize,   // cutting a file that shrinks
  kSync,
  kClose,    // where a file system reports a write it could not complete
};

// Why a file operation failed: the step and the system's error number (an errno value).
struct FileCause {
  FileStep step = FileStep::kOpen;
  int code = 0;

  // Another process holds the file open for writing.
  bool heldForWriting() const noexcept;

  // The reason as the end of a sentence: "held open for writing by another process", otherwise the
  // system's text for code (strerror).
  std::string reason() const;

  bool operator==(const FileCause&) const = default;
};

// A file operation that failed. what() is the text the user sees, as it stands ("Cannot open file
// <path>"); the cause says why.
class FileError : public Error {
 public:
  FileError(const std::string& text, std::string path, FileCause cause)
      : Error(text), path_(std::move(path)), cause_(cause) {}

  const std::string& path() const noexcept { return path_; }
  const FileCause& cause() const noexcept { return cause_; }
  std::string reason() const { return cause_.reason(); }

 private:
  std::string path_;
  FileCause cause_;
};

// An open descriptor with one owner, closed exactly once: when the owner ends, takes another one, or
// calls close().
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept;

  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) noexcept;

  // Closes now. Returns 0, or the errno of a close that failed: for a file just written, the last
  // word on whether the write reached the file system. The descriptor is given up either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The outcome of an open: the descriptor, or none and the cause.
struct OpenResult {
  FileDescriptor fd;
  FileCause cause;  // when fd is empty

  explicit operator bool() const noexcept { return fd.valid(); }
};

// The outcome of a read or a write: the bytes moved, and the errno that stopped it (0 when none).
struct IoResult {
  std::size_t bytes = 0;
  int error = 0;

  bool ok() const noexcept { return error == 0; }
};

// open(2) with O_CLOEXEC and O_NOCTTY added. The cause of a failure has the step kOpen.
OpenResult openFile(const std::string& path, int flags, mode_t mode = 0) noexcept;

// Opens path for reading and refuses it while another process holds it open for writing (the cause
// then has the step kLease and the code EAGAIN). Linux has no share modes; a read lease stands in,
// and is let go at once. Where no lease can be had (another owner without CAP_LEASE, a file system
// without leases, anything but a regular file) the file is read as it stands. A FIFO without a writer
// opens without waiting for one.
OpenResult tryOpenDenyingWriters(const std::string& path);

// The same, raising FileError("Cannot open file <path>") with the cause.
FileDescriptor openDenyingWriters(const std::string& path);


// One read(2) of up to size bytes, tried again when a signal interrupts it. 0 bytes without an error
// is the end of the input.
IoResult readSome(int fd, void* buffer, std::size_t size) noexcept;

// The same with pread(2) at offset; the descriptor's position stays.
IoResult readSomeAt(int fd, void* buffer, std::size_t size, off_t offset) noexcept;

// Reads fd from where it stands to its end and appends the bytes to out. On a failure out holds what
// was read before it.
IoResult readAll(int fd, std::string& out);

// Writes all of bytes, from where fd stands or, with writeAllAt, from offset (the descriptor's
// position then stays). A write that moves nothing counts as EIO, so that it cannot loop forever.
IoResult writeAll(int fd, std::string_view bytes) noexcept;
IoResult writeAllAt(int fd, std::string_view bytes, off_t offset) noexcept;

// Takes the blocks for [offset, offset + length) without changing the file's size, so that a full
// file system refuses a write before any byte of the file changes. Returns 0 or the errno; a file
// system that cannot reserve ahead gives 0 and leaves the refusal to the write.
int reserveBlocks(int fd, off_t offset, off_t length) noexcept;

}  // namespace kelvane
