// Fixtures of the fault and load tests: a child process run with a deadline, a small tmpfs mounted for
// one test, and the process's own heap, mappings, descriptors and threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace kelvane::faults {

// True when this build runs under a sanitizer, whose allocator and shadow memory make the process's
// memory figures mean something else.
bool sanitized() noexcept;

// Bytes the heap has handed out and not taken back.
std::size_t heapInUse();

// Bytes of the process's address space (VmSize).
std::size_t mappedBytes();

using ChildResult = testing::ProcessResult;

// Runs program with arguments in dir to its end, standard input at its end at once. Extra environment
// entries ("NAME=value") replace this process's entries of the same name. A child still running after
// timeoutMs is killed (timedOut) and the test fails.
inline ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& dir, int timeoutMs, const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::runProcess(argv, {.environment = environment, .workingDirectory = dir}, timeoutMs);
}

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
