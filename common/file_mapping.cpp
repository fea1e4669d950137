// The file mapping and its SIGBUS guard: the handler knows every mapping alive in a fixed table, puts a
// page of zeros where one of them lost a page, and hands any other SIGBUS on as if it were not there.
#include "common/file_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/tunables.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace kelvane {

namespace {

struct Guard {
  std::atomic<std::uintptr_t> begin{0};  // 0 where free
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
};

// The bytes one page table maps: a fault never maps pages past them.
constexpr std::uintptr_t kBlockBytes = 2 * 1024 * 1024;
std::atomic<bool> populateWorks{true};
Guard guards[kMappingGuards];
std::mutex guardsLock;  // taking and freeing a guard; the handler only reads
struct sigaction previous;
std::once_flag installed;

long pageBytes() {
  static const long page = ::sysconf(_SC_PAGESIZE);
  return page;
}

void onBus(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // Only a fault has an address (si_code above 0); a SIGBUS sent by kill or raise is handed on.
  for (Guard& g : guards) {
    if (info->si_code <= 0) break;
    const std::uintptr_t begin = g.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= g.end.load(std::memory_order_acquire)) continue;
    // The raw system call: no interposed mmap (a sanitiser's) belongs in a signal handler.
    const std::uintptr_t page = at & ~static_cast<std::uintptr_t>(pageBytes() - 1);
    const long mapped = ::syscall(SYS_mmap, page, static_cast<unsigned long>(pageBytes()), PROT_READ,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0L);
    if (mapped == -1) break;  // as if unguarded
    g.lost.store(true, std::memory_order_release);
    return;
  }
  // Not a mapping's: what would have happened without this handler. Returning with the default
  // action back in place repeats the access, which then ends the process as it would have.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
    // A signal that was sent, not a fault, is not repeated by returning: sent again, it is delivered
    // once the handler returns.
    if (info->si_code <= 0) ::raise(signal);
  }
}

void install() {
  struct sigaction action {};
  action.sa_sigaction = onBus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous);
}

}  // namespace

std::unique_ptr<FileMapping> FileMapping::map(int fd, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return nullptr;
  const auto page = static_cast<std::uint64_t>(pageBytes());
  const std::uint64_t aligned = offset & ~(page - 1);
  const std::uint64_t length = size + (offset - aligned);
  if (length > std::uint64_t{SIZE_MAX}) return nullptr;
  std::call_once(installed, install);
  void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd,
                      static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  std::lock_guard<std::mutex> lock(guardsLock);
  for (unsigned i = 0; i < kMappingGuards; ++i) {
    Guard& g = guards[i];
    if (g.begin.load(std::memory_order_relaxed) != 0) continue;
    g.lost.store(false, std::memory_order_relaxed);
    g.end.store(begin + static_cast<std::uintptr_t>(length), std::memory_order_relaxed);
    g.begin.store(begin, std::memory_order_release);
    return std::unique_ptr<FileMapping>(new FileMapping(
        base, static_cast<std::size_t>(length), static_cast<const char*>(base) + (offset - aligned), size, i));
  }
  ::munmap(base, static_cast<std::size_t>(length));
  return nullptr;
}

FileMapping::FileMapping(void* base, std::size_t length, const char* data, std::uint64_t size, unsigned guard)
    : base_(base), length_(length), data_(data), size_(size), guard_(guard) {
  const auto begin = reinterpret_cast<std::uintptr_t>(base) & ~(kBlockBytes - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(base) + length;
  holders_ = std::make_unique<std::atomic<std::uint32_t>[]>((end - begin + kBlockBytes - 1) / kBlockBytes);
}

FileMapping::~FileMapping() {
  // The guard goes first: a mapping made at the same place once this one is gone is another's.
  {
    std::lock_guard<std::mutex> lock(guardsLock);
    guards[guard_].begin.store(0, std::memory_order_release);
  }
  ::munmap(base_, length_);
}

void FileMapping::populate(std::uint64_t from, std::uint64_t to) const noexcept {
  to = std::min(to, size_);
  if (from >= to || !populateWorks.load(std::memory_order_relaxed)) return;
  const auto page = static_cast<std::uintptr_t>(pageBytes());
  const auto first = reinterpret_cast<std::uintptr_t>(data_ + from) & ~(page - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(data_ + to);
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ) == 0) return;
  // A kernel from before it: faults map the pages as they are read. EFAULT: past the file's end now,
  // which the read of those bytes notes.
  if (errno == EINVAL) populateWorks.store(false, std::memory_order_relaxed);
}

std::pair<std::size_t, std::size_t> FileMapping::blocks(std::uint64_t from, std::uint64_t to) const noexcept {
  const auto first = reinterpret_cast<std::uintptr_t>(base_) & ~(kBlockBytes - 1);
  to = std::min(to, size_);
  const auto begin = reinterpret_cast<std::uintptr_t>(data_ + std::min(from, to));
  const auto end = reinterpret_cast<std::uintptr_t>(data_ + to);
  return {(begin - first) / kBlockBytes, end == begin ? (begin - first) / kBlockBytes : (end - 1 - first) / kBlockBytes + 1};
}

void FileMapping::hold(std::uint64_t from, std::uint64_t to) const noexcept {
  const auto [first, last] = blocks(from, to);
  for (std::size_t b = first; b < last; ++b) holders_[b].fetch_add(1, std::memory_order_relaxed);
}

void FileMapping::release(std::uint64_t from, std::uint64_t to) const noexcept {
  const auto [first, last] = blocks(from, to);
  const auto origin = reinterpret_cast<std::uintptr_t>(base_) & ~(kBlockBytes - 1);
  const auto mapBegin = reinterpret_cast<std::uintptr_t>(base_);
  const auto mapEnd = mapBegin + length_;
  for (std::size_t b = first; b < last; ++b) {
    if (holders_[b].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    // A reader that holds the block again meanwhile only maps again what this takes out.
    const auto begin = std::max(mapBegin, origin + b * kBlockBytes);
    const auto end = std::min(mapEnd, origin + (b + 1) * kBlockBytes);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
}

bool FileMapping::lost() const noexcept { return guards[guard_].lost.load(std::memory_order_acquire); }

}  // namespace kelvane
