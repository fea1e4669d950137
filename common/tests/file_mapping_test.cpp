// The file mapping: the bytes of a part of a file, and a file shortened under its mapping.
#include "common/file_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/posix_file.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

std::string bytesOf(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(FileMapping, MapsAnyPartOfAFile) {
  testing::TempDir dir;
  const std::string bytes = bytesOf(3 * 4096 + 100);
  const FileDescriptor fd(::open(dir.write("f", bytes).c_str(), O_RDONLY | O_CLOEXEC));
  for (const auto& [offset, size] : {std::pair<std::uint64_t, std::uint64_t>{0, bytes.size()}, {1, 1}, {4095, 2},
                                     {4096, 4096}, {5000, bytes.size() - 5000}}) {
    const auto mapping = FileMapping::map(fd.get(), offset, size);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(std::string(mapping->data(), mapping->size()), bytes.substr(offset, size)) << offset;
    EXPECT_FALSE(mapping->lost());
  }
  EXPECT_EQ(FileMapping::map(fd.get(), 0, 0), nullptr);
}

// The bytes of the mapping that holds p which this process has mapped, from /proc/self/smaps.
std::uint64_t residentBytes(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    // A mapping's line is "BEGIN-END perms ..."; its fields' lines are "Name: value".
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2) {
      inside = begin <= at && at < end;
      continue;
    }
    unsigned long kib = 0;
    if (inside && std::sscanf(line.c_str(), "Rss: %lu kB", &kib) == 1) return std::uint64_t{kib} * 1024;
  }
  return 0;
}

TEST(FileMapping, ReadBlocksLeaveThePageTablesOnceNoReaderHoldsThem) {
  testing::TempDir dir;
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string bytes = bytesOf(9 * kMiB);
  const FileDescriptor fd(::open(dir.write("f", bytes).c_str(), O_RDONLY | O_CLOEXEC));
  const auto mapping = FileMapping::map(fd.get(), 0, bytes.size());
  ASSERT_NE(mapping, nullptr);
  const auto readAll = [&](std::uint64_t from, std::uint64_t to) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = from; i < to; i += 512) sum += static_cast<unsigned char>(mapping->data()[i]);
    return sum;
  };
  EXPECT_EQ(residentBytes(mapping->data()), 0u);
  // Two readers of overlapping parts, as two ranges and the bytes the first reads past its end.
  mapping->hold(0, 5 * kMiB);
  mapping->hold(4 * kMiB, 9 * kMiB);
  mapping->populate(0, 5 * kMiB);
  EXPECT_GT(readAll(0, 5 * kMiB) + readAll(4 * kMiB, 9 * kMiB), 0u);
  EXPECT_GE(residentBytes(mapping->data()), 8 * kMiB);
  mapping->release(0, 5 * kMiB);
  // What the second still holds stays, at most its blocks and the one the two share.
  const std::uint64_t left = residentBytes(mapping->data());
  EXPECT_GE(left, 4 * kMiB);
  EXPECT_LE(left, 7 * kMiB);
  EXPECT_GT(readAll(4 * kMiB, 9 * kMiB), 0u);
  mapping->release(4 * kMiB, 9 * kMiB);
  EXPECT_EQ(residentBytes(mapping->data()), 0u);
  EXPECT_EQ(std::string(mapping->data() + 7 * kMiB, 100), bytes.substr(7 * kMiB, 100));  // mapped again
}

TEST(FileMapping, APageTheFileNoLongerHasReadsAsZerosAndIsNoted) {
  testing::TempDir dir;
  const std::string path = dir.write("f", bytesOf(4 * 4096));
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto mapping = FileMapping::map(fd.get(), 100, 4 * 4096 - 100);
  ASSERT_NE(mapping, nullptr);
  // Shortened by another writer, as a rotation that copies and truncates does.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(mapping->data()[0], 'a' + 100 % 26);
  EXPECT_FALSE(mapping->lost());
  const volatile char* past = mapping->data() + 2 * 4096;
  EXPECT_EQ(past[0], '\0');  // without the guard, SIGBUS
  EXPECT_EQ(past[4095], '\0');
  EXPECT_TRUE(mapping->lost());
  // Another mapping of the same file knows nothing of it.
  const auto other = FileMapping::map(fd.get(), 0, 4096);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->lost());
}

// Killed by a signal: SIGBUS, or whatever a handler that was there before makes of it (a sanitiser's
// report ends in SIGABRT).
bool killed(int status) { return WIFSIGNALED(status); }

TEST(FileMapping, ASigbusOutsideEveryMappingStillEndsTheProcess) {
  testing::TempDir dir;
  const std::string path = dir.write("f", bytesOf(2 * 4096));
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto guarded = FileMapping::map(fd.get(), 0, 4096);  // the handler is in place
  ASSERT_NE(guarded, nullptr);
  EXPECT_EXIT(
      {
        // A mapping of the file's own, unguarded, past its end after the truncate.
        void* raw = ::mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (raw == MAP_FAILED) ::_exit(3);
        if (::truncate(path.c_str(), 0) != 0) ::_exit(4);
        [[maybe_unused]] volatile char c = static_cast<const volatile char*>(raw)[4096];
        ::_exit(0);
      },
      killed, "");
  EXPECT_EXIT(::raise(SIGBUS), killed, "");
}

}  // namespace
}  // namespace kelvane
