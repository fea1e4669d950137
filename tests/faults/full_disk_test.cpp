// Writes to a full file system: the settings file reports "Unable to write to <path>" and keeps its
// lines, the text list's save (the good-TTL file and the exports) reports "Stream write error" for the
// window to swallow, and nothing else in the directory changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "common/ini_file.h"
#include "common/text_list.h"
#include "testsupport/temp_dir.h"
#include "tests/faults/fault_support.h"

namespace kelvane {
namespace {

using faults::TmpfsMount;
using testing::readFile;
using testing::TempDir;

constexpr std::size_t kTmpfsBytes = 256 * 1024;

// "config.ini" as the first run leaves it, and a section of the user's own.
constexpr std::string_view kConfig =
    "[Pos]\r\nLeft=283\r\nTop=210\r\n[NAT]\r\nTTL=10\r\nTCP=1\r\nUDP=1\r\n[Web]\r\nLimit=0\r\n"
    "[Mine]\r\nnote=kept\r\n";

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = std::make_unique<TmpfsMount>(dir_.path(), kTmpfsBytes);
    if (!mount_->failure().empty()) GTEST_SKIP() << mount_->failure();
  }

  // Writes a file while there is room, then fills the rest of the file system.
  std::string writeThenFill(const std::string& name, std::string_view bytes) {
    const std::string path = dir_.write(name, bytes);
    EXPECT_GT(mount_->fill("filler"), 0u);
    return path;
  }

  TempDir dir_;
  std::unique_ptr<TmpfsMount> mount_;
};

std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(FullDisk, SettingsWriteThatNeedsNoNewBlockSucceeds) {
  // A value of the same length rewrites bytes the file already holds on disk.
  const std::string path = writeThenFill("config.ini", kConfig);
  IniFile ini(path);
  EXPECT_EQ(errorOf([&] { ini.writeInteger("Pos", "Left", 284); }), "");
  EXPECT_EQ(errorOf([&] { ini.flush(); }), "");
  EXPECT_EQ(readFile(path),
            "[Pos]\r\nLeft=284\r\nTop=210\r\n[NAT]\r\nTTL=10\r\nTCP=1\r\nUDP=1\r\n[Web]\r\nLimit=0\r\n"
            "[Mine]\r\nnote=kept\r\n");
}

TEST_F(FullDisk, SettingsWriteThatGrowsTheFileIsReportedAndKeepsEveryLine) {
  // The file ends just short of a page, so the write must take a block that the full disk refuses.
  std::string config(kConfig);
  config += "[Padding]\r\n";
  config += "pad=" + std::string(4094 - config.size() - 6, 'p') + "\r\n";
  ASSERT_EQ(config.size(), 4094u);
  const std::string path = writeThenFill("config.ini", config);
  const std::string ttls = dir_.write("ttls.ini", "");  // an empty file takes no block
  IniFile ini(path);
  EXPECT_EQ(errorOf([&] { ini.writeString("Pos", "Left", "12345678"); }), "Unable to write to " + path);
  EXPECT_EQ(readFile(path), config) << "a failed write must leave every line as it was";
  EXPECT_EQ(readFile(ttls), "");

  // Once there is room again, the same write goes through.
  ASSERT_EQ(::unlink((dir_.path() + "/filler").c_str()), 0);
  EXPECT_EQ(errorOf([&] { ini.writeString("Pos", "Left", "12345678"); }), "");
  EXPECT_EQ(ini.readString("Pos", "Left"), "12345678");
  EXPECT_EQ(ini.readString("Mine", "note"), "kept");
}

TEST_F(FullDisk, NewSettingsFileIsReported) {
  mount_->fill("filler");
  const std::string path = dir_.file("config.ini");
  IniFile ini(path);
  EXPECT_EQ(errorOf([&] { ini.writeInteger("Pos", "Left", 283); }), "Unable to write to " + path);
  EXPECT_EQ(ini.readInteger("Pos", "Left", -1), -1);
}

TEST_F(FullDisk, TextListSaveReportsTheWriteErrorAndLeavesOtherFiles) {
  // The good-TTL file at shutdown and both exports save a text list this way.
  const std::string config = writeThenFill("config.ini", kConfig);
  const TextList list{"10.0.0.5", "10.0.0.7 - 3"};
  const std::string target = dir_.file("export.txt");
  EXPECT_EQ(errorOf([&] { list.saveToFile(target); }), "Stream write error");
  EXPECT_EQ(readFile(config), kConfig);
  // An empty list needs no block: its file of 0 bytes is made even on a full disk.
  EXPECT_EQ(errorOf([&] { TextList().saveToFile(target); }), "");
  EXPECT_EQ(readFile(target), "");
}

}  // namespace
}  // namespace kelvane
