// Fixtures of the fault and load tests.
#include "tests/faults/fault_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/posix_file.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVANE_FAULTS_SANITIZED 1
#endif
#endif

#ifdef KELVANE_FAULTS_SANITIZED
// The sanitizers' allocators count for themselves; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kelvane::faults {

bool sanitized() noexcept {
#ifdef KELVANE_FAULTS_SANITIZED
  return true;
#else
  return false;
#endif
}

std::size_t heapInUse() {
#ifdef KELVANE_FAULTS_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks that malloc maps on their own are counted in hblkhd, not in uordblks, so the sum
  // covers both.
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  // The first field of statm is the total size in pages; if the file cannot be read, pages stays 0
  // and so does the result.
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Each step that fails leaves its reason in failure_ and mounted_ false, so the destructor
// unmounts nothing. Check failure() before fill(), which would otherwise write to the plain
// directory beneath.
TmpfsMount::TmpfsMount(const std::string& dir, std::size_t sizeBytes) : dir_(dir) {
  if (geteuid() != 0) {
    failure_ = "mounting a tmpfs needs root";
    return;
  }
  // The new namespace starts as a copy that may still share mount events with the old one, so this
  // alone does not keep the tmpfs private.
  if (unshare(CLONE_NEWNS) != 0) {
    failure_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return;
  }
  // Mounts made from here on stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failure_ = std::string("making / private: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
  if (mount("kelvane-faults", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree even while a file in it is open, where a plain
  // unmount would fail as busy.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

std::size_t TmpfsMount::fill(const std::string& name) {
  const std::string path = dir_ + "/" + name;
  const OpenResult opened = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return 0;
  static const std::string block(4096, 'f');
  std::size_t total = 0;
  for (;;) {
    const IoResult written = writeAll(opened.fd.get(), block);
    // Added before the check, so the bytes of a last, partly written block count too.
    total += written.bytes;
    if (!written.ok()) break;
  }
  return total;
}

}  // namespace kelvane::faults
