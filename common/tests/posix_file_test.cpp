// The file layer on real files: why a file cannot be read or written, as each caller gets it, and the
// descriptor that is closed exactly once.
#include "common/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ini_file.h"
#include "common/text_list.h"
#include "testsupport/files_as_nobody.h"
#include "testsupport/lease_probe.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using testing::TempDir;

// What a case sets up: the file to read, what must stay alive while it is read, or why the case
// cannot run here.
struct Situation {
  std::string path;
  std::shared_ptr<void> hold;
  std::string skip;
};

struct ReadCase {
  const char* what;
  std::function<Situation(const TempDir&)> make;
  std::optional<FileCause> cause;  // none: the file is read
  const char* reason;
};

const ReadCase kReadCases[] = {
    {"a readable file",
     [](const TempDir& dir) { return Situation{dir.write("ttls.txt", "64\r\n"), nullptr, ""}; },
     std::nullopt, ""},
    {"a missing file", [](const TempDir& dir) { return Situation{dir.file("missing.txt"), nullptr, ""}; },
     FileCause{FileStep::kOpen, ENOENT}, "No such file or directory"},
    {"a file without the right to read it",
     [](const TempDir& dir) {
       ::chmod(dir.path().c_str(), 0755);  // so that an ordinary user may reach the file
       const std::string path = dir.write("secret.txt", "64\r\n");
       ::chmod(path.c_str(), 0);
       auto nobody = std::make_shared<testing::FilesAsNobody>();
       const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
       if (fd >= 0) {
         ::close(fd);
         return Situation{path, nobody, "this user can read a file with mode 0000"};
       }
       return Situation{path, nobody, ""};
     },
     FileCause{FileStep::kOpen, EACCES}, "Permission denied"},
    {"a directory, which opens but cannot be read",
     [](const TempDir& dir) { return Situation{dir.path(), nullptr, ""}; }, FileCause{FileStep::kRead, EISDIR},
     "Is a directory"},
    {"a file held open for writing",
     [](const TempDir& dir) {
       if (std::string why = testing::whyNoReadLease(dir); !why.empty()) return Situation{"", nullptr, why};
       const std::string path = dir.write("access.log", "a\r\n");
       const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       if (writer < 0) return Situation{path, nullptr, "the file cannot be opened for writing"};
       return Situation{path, std::shared_ptr<void>(nullptr, [writer](void*) { ::close(writer); }), ""};
     },
     FileCause{FileStep::kLease, EAGAIN}, "held open for writing by another process"},
};

// The cause as the layer's own calls give it: the open, then reading to the end.
std::optional<FileCause> causeOfReading(const std::string& path) {
  OpenResult opened = tryOpenDenyingWriters(path);
  if (!opened) return opened.cause;
  std::string content;
  const IoResult read = readAll(opened.fd.get(), content);
  if (!read.ok()) return FileCause{FileStep::kRead, read.error};
  return std::nullopt;
}

TEST(PosixFile, EachReasonAFileCannotBeReadIsTold) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Situation situation = c.make(dir);
    if (!situation.skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.what << ": " << situation.skip << "\n";
      continue;
    }
    const std::string& path = situation.path;
    EXPECT_EQ(causeOfReading(path), c.cause);
    if (c.cause) {
      EXPECT_EQ(c.cause->reason(), c.reason);
      EXPECT_EQ(c.cause->heldForWriting(), c.cause->step == FileStep::kLease);
    }

    // The text list raises its own text with the same cause, and keeps its entries.
    TextList list{"kept"};
    try {
      list.loadFromFile(path);
      EXPECT_FALSE(c.cause) << "no error";
      EXPECT_EQ(list.entries(), std::vector<std::string>{"64"});
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(std::optional<FileCause>(e.cause()), c.cause);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(list.entries(), std::vector<std::string>{"kept"});
    }

    // The open alone fails exactly when the cause is the open's or the lease's.
    const bool openFails = c.cause && c.cause->step != FileStep::kRead;
    try {
      const FileDescriptor fd = openDenyingWriters(path);
      EXPECT_FALSE(openFails) << "no error";
      EXPECT_TRUE(fd.valid());
    } catch (const FileError& e) {
      EXPECT_TRUE(openFails);
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
      EXPECT_EQ(std::optional<FileCause>(e.cause()), c.cause);
    }
  }
}

struct WriteCase {
  const char* what;
  std::function<std::string(const TempDir&)> path;  // empty: the case cannot run here
  std::function<void(const std::string&)> write;
  const char* text;  // what() of the error, after which the path follows where textHasPath
  bool textHasPath;
  FileCause cause;
};

const WriteCase kWriteCases[] = {
    {"a text list saved into a missing directory", [](const TempDir& dir) { return dir.file("no/such.txt"); },
     [](const std::string& path) { TextList{"64"}.saveToFile(path); }, "Cannot create file ", true,
     FileCause{FileStep::kOpen, ENOENT}},
    {"a text list saved to a full device",
     [](const TempDir&) { return ::access("/dev/full", W_OK) == 0 ? std::string("/dev/full") : std::string(); },
     [](const std::string& path) { TextList{"64"}.saveToFile(path); }, "Stream write error", false,
     FileCause{FileStep::kWrite, ENOSPC}},
    {"a setting written where a directory stands", [](const TempDir& dir) { return dir.path(); },
     [](const std::string& path) { IniFile(path).writeInteger("Pos", "Left", 1); }, "Unable to write to ", true,
     FileCause{FileStep::kOpen, EISDIR}},
};

TEST(PosixFile, EachReasonAFileCannotBeWrittenIsTold) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.path(dir);
    if (path.empty()) {
      std::cout << "[  SKIPPED ] " << c.what << ": not available here\n";
      continue;
    }
    try {
      c.write(path);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.textHasPath ? c.text + path : std::string(c.text));
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.cause(), c.cause);
    }
  }
}

TEST(PosixFile, ReadsAndWritesWholeTexts) {
  TempDir dir;
  const std::string path = dir.write("data", "");
  OpenResult opened = openFile(path, O_RDWR);
  ASSERT_TRUE(opened);
  const int fd = opened.fd.get();
  const std::string text(200000, 'x');  // more than one read's worth
  EXPECT_EQ(writeAll(fd, text).bytes, text.size());
  // A write at an offset leaves the descriptor where it stands.
  const IoResult at = writeAllAt(fd, "ab", 1);
  EXPECT_TRUE(at.ok());
  EXPECT_EQ(at.bytes, 2u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  std::string read = "kept:";
  const IoResult all = readAll(fd, read);
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(all.bytes, text.size());
  EXPECT_EQ(read, "kept:x" + std::string("ab") + text.substr(3));
  // At the end, a read is 0 bytes and no error.
  char byte;
  const IoResult end = readSome(fd, &byte, 1);
  EXPECT_TRUE(end.ok());
  EXPECT_EQ(end.bytes, 0u);
  // A read at an offset leaves the descriptor where it stands too.
  char two[2] = {};
  const IoResult some = readSomeAt(fd, two, sizeof two, 1);
  EXPECT_TRUE(some.ok());
  EXPECT_EQ(std::string(two, some.bytes), "ab");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
  // A descriptor opened for reading only cannot be written.
  const OpenResult reader = openFile(path, O_RDONLY);
  ASSERT_TRUE(reader);
  EXPECT_EQ(writeAll(reader.fd.get(), "y").error, EBADF);
  EXPECT_EQ(reserveBlocks(fd, 0, 4096), 0);
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(PosixFile, TheDescriptorHasOneOwnerAndIsClosedOnce) {
  static_assert(!std::is_copy_constructible_v<FileDescriptor>);
  static_assert(!std::is_copy_assignable_v<FileDescriptor>);
  static_assert(std::is_nothrow_move_constructible_v<FileDescriptor>);
  int number = -1;
  {
    OpenResult opened = openFile("/dev/null", O_RDONLY);
    ASSERT_TRUE(opened);
    number = opened.fd.get();
    FileDescriptor moved = std::move(opened.fd);
    EXPECT_FALSE(opened.fd.valid());
    EXPECT_EQ(moved.get(), number);
    EXPECT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number)) << "the owner's end closes it";

  OpenResult first = openFile("/dev/null", O_RDONLY);
  OpenResult second = openFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(first && second);
  const int replaced = first.fd.get();
  first.fd = std::move(second.fd);
  EXPECT_FALSE(isOpen(replaced)) << "taking another one closes the one held";
  EXPECT_EQ(first.fd.close(), 0);
  EXPECT_FALSE(first.fd.valid());
  EXPECT_EQ(first.fd.close(), 0) << "a second close does nothing";

  OpenResult kept = openFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(kept);
  const int released = kept.fd.release();
  kept = OpenResult{};
  EXPECT_TRUE(isOpen(released)) << "a released descriptor is the caller's";
  ::close(released);
}

}  // namespace
}  // namespace kelvane
