// The settings directory: the running executable's directory, whatever the working directory.
#include "common/settings_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

TEST(SettingsDirectory, CutAfterTheLastSlash) {
  EXPECT_EQ(settingsDirectoryOf("/opt/kelvane/bin/kelvane"), "/opt/kelvane/bin/");
  EXPECT_EQ(settingsDirectoryOf("/kelvane"), "/");
  EXPECT_EQ(settingsDirectoryOf("/a b/c.d/kel vane (deleted)"), "/a b/c.d/");
  EXPECT_EQ(settingsDirectoryOf("/dir/"), "/dir/");
  EXPECT_EQ(settingsDirectoryOf("kelvane"), "");
  EXPECT_EQ(settingsDirectoryOf(""), "");
}

TEST(SettingsDirectory, HoldsThisExecutableWhateverTheWorkingDirectory) {
  const std::string before = settingsDirectory();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front(), '/');
  EXPECT_EQ(before.back(), '/');

  testing::TempDir elsewhere;
  const std::filesystem::path cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
  const std::string after = settingsDirectory();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(after, before);

  // The directory holds the very file that runs (same device and inode).
  struct stat self {}, listed {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  const std::string name = std::filesystem::path(runningExecutablePath()).filename();
  ASSERT_EQ(::stat((before + name).c_str(), &listed), 0);
  EXPECT_EQ(self.st_ino, listed.st_ino);
  EXPECT_EQ(self.st_dev, listed.st_dev);
}

}  // namespace
}  // namespace kelvane
