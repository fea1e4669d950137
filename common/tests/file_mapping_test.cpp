// The file mapping: the bytes of a part of a file, and a file shortened under its mapping.
#include "common/file_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
