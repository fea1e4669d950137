// The settings directory: the running executable's directory, whatever the working directory.
#include "common/settings_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/files_as_nobody.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

// Checks how the settings directory is found: by cutting the executable's path after its last
// slash, and by turning to a directory of the user when the executable's own cannot be written.
// The first test works on plain strings, the second on the running process, the third on temporary
// directories with chosen modes. The third also depends on environment variables and file rights,
// which belong to the whole process, so it changes them through scoped objects.
TEST(SettingsDirectory, CutAfterTheLastSlash) {
  EXPECT_EQ(settingsDirectoryOf("/opt/kelvane/bin/kelvane"), "/opt/kelvane/bin/");
  EXPECT_EQ(settingsDirectoryOf("/kelvane"), "/");
  // Linux appends " (deleted)" to the target of /proc/self/exe once the file is unlinked; it
  // stands after the last slash, so the cut drops it with the name.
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
  // The working directory belongs to the whole process, so it is put back before the check and
  // before elsewhere goes away.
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

// Sets an environment variable for the life of the object, or unsets it for nullptr.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv may overwrite the string getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsDirectory, TheUsersDirectoryWhenTheExecutablesCannotBeWritten) {
  testing::TempDir dir;
  const std::string writable = dir.path() + "/bin-writable/";
  const std::string locked = dir.path() + "/bin-locked/";
  const std::string home = dir.path() + "/home";
  // The umask shapes the modes of new directories, so the chmod calls below set them exactly.
  for (const std::string& d : {writable, locked, home}) std::filesystem::create_directories(d);
  ::chmod(writable.c_str(), 0777);
  ::chmod(locked.c_str(), 0555);
  ::chmod(dir.path().c_str(), 0777);
  ::chmod(home.c_str(), 0777);

  struct Case {
    const char* xdg;
    std::string executableDirectory;
    std::string expected;
  };
  const std::string xdg = dir.path() + "/xdg";
  // The rows share one tree: the last one finds the .config/kelvane directory made by the row
  // before and must accept it.
  const Case cases[] = {
      {nullptr, writable, writable},               // a copy its user may write: settings beside it
      {xdg.c_str(), writable, writable},
      {xdg.c_str(), locked, xdg + "/kelvane/"},    // installed: the user's directory, made on first use
      {"relative/xdg", locked, home + "/.config/kelvane/"},  // a relative XDG_CONFIG_HOME is ignored
      {nullptr, locked, home + "/.config/kelvane/"},
  };
  ScopedEnv homeEnv("HOME", home.c_str());
  for (const Case& c : cases) {
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdg);
    std::string chosen;
    {
      // Root could write to a directory of mode 0555, so the choice is made without root's file
      // rights. The block ends that before the checks.
      testing::FilesAsNobody nobody;
      chosen = settingsDirectoryFor(c.executableDirectory);
    }
    EXPECT_EQ(chosen, c.expected) << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)") << " " << c.executableDirectory;
    struct stat info {};
    ASSERT_EQ(::stat(chosen.c_str(), &info), 0) << chosen;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The writable directory keeps the 0777 set above; only a directory made by the call must be
    // 0700.
    if (chosen != c.executableDirectory) {
      EXPECT_EQ(info.st_mode & 0777, 0700u) << "the user's settings are the user's alone";
      EXPECT_EQ(info.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid());
    }
  }
}

}  // namespace
}  // namespace kelvane
