// Fixtures of the fault and load tests: a child process run with a deadline, a small tmpfs mounted for
// one test, and the process's own heap, mappings, descriptors and threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::faults {

// True when this build runs under a sanitizer, whose allocator and shadow memory make the process's
// memory figures mean something else.
bool sanitized() noexcept;

// Bytes the heap has handed out and not taken back.
std::size_t heapInUse();

// Bytes of the process's address space (VmSize).
std::size_t mappedBytes();

struct ChildResult {
  int exitCode = -1;      // the exit status, or -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed at the deadline
  std::string out, err;   // what it wrote to standard output and standard error
  long maxRssKiB = 0;     // its peak resident memory
};

// Runs program with arguments, standard input from /dev/null, its output kept in files of dir. Extra
// environment entries ("NAME=value") are added to this process's environment, each replacing an entry
// of the same name. Waits for its end (a pidfd, so no polling) for at most timeoutMs, then kills it.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& dir, int timeoutMs, const std::vector<std::string>& environment = {});

// A tmpfs of sizeBytes mounted on an existing directory, in a mount namespace that the calling thread
// enters alone (so the mount disappears with the process, also after a crash, and no one else sees
// it), unmounted when destroyed. Needs root. Use the mount from the calling thread only.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, std::size_t sizeBytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // "" once mounted, otherwise why not.
  const std::string& failure() const noexcept { return failure_; }

  // Writes a file named name in the mount until the file system is full. Returns the bytes written.
  std::size_t fill(const std::string& name);

 private:
  std::string dir_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace kelvane::faults
