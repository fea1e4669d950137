// Follow mode: a log followed while a writer goes on writing, across rotations by rename and by
// copy-and-truncate, and a file that appears only later.
#include "logscan/log_follow.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/tunables.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kelvane {
namespace {

using testing::TempDir;

std::string combined(const std::string& address, const std::string& agent) {
  return address + " - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"" + agent + "\"\n";
}

// The follower on its own thread, polling as the tool does, with what it has seen kept for the test.
class FollowingThread {
 public:
  FollowingThread(const std::string& path, std::int64_t limit) {
    LogFollower::Events events;
    events.listed = [this](std::string_view address, std::uint64_t count) {
      std::lock_guard<std::mutex> lock(mutex_);
      listed_.emplace_back(std::string(address) + " - " + std::to_string(count));
    };
    follower_ = std::make_unique<LogFollower>(path, LogFormat(), limit, events);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (follower_->poll(1 << 20) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lines_.store(follower_->totals().lines);
        polls_.fetch_add(1);
      }
      while (follower_->poll(1 << 20) != 0) {
      }
      follower_->finish();
    });
  }
  ~FollowingThread() { end(); }

  std::uint64_t lines() const { return lines_.load(); }
  int polls() const { return polls_.load(); }
  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  const LogFollower& follower() const { return *follower_; }
  std::vector<std::string> listed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_;
  }

 private:
  std::unique_ptr<LogFollower> follower_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<int> polls_{0};
  std::mutex mutex_;
  std::vector<std::string> listed_;
};

// A server's log writer: an open descriptor it writes lines to, in O_APPEND mode or at its own offset.
class Writer {
 public:
  Writer(std::string path, bool append) : path_(std::move(path)), append_(append) { reopen(); }
  ~Writer() { ::close(fd_); }
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : 0), 0644);
    ASSERT_GE(fd_, 0);
  }
  void write(const std::string& line) {
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ++written_;
  }
  int fd() const { return fd_; }
  std::uint64_t written() const { return written_; }

 private:
  std::string path_;
  bool append_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

TEST(LogFollow, FollowsRotationsWhileTheWriterGoesOnWriting) {
  const struct {
    const char* name;
    bool append;  // the writer's descriptor: O_APPEND (as Apache and nginx open theirs), or its own offset
  } writers[] = {{"appending writer", true}, {"writer at its own offset (the truncation leaves a hole)", false}};
  for (const auto& w : writers) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    // The file is not there yet when following starts.
    FollowingThread following(path, 3);
    ASSERT_TRUE(kelvane::testing::waitUntil([&] { return following.polls() >= 2; }));  // it looked, and waits
    Writer writer(path, w.append);
    std::map<std::string, std::set<std::string>> agents;  // the count by hand
    int n = 0;
    auto writeSome = [&](int count) {
      for (int i = 0; i < count; ++i, ++n) {
        const std::string address = "10.0.0." + std::to_string(n % 5);
        const std::string agent = "UA" + std::to_string(n % 7);
        agents[address].insert(agent);
        writer.write(combined(address, agent));
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    auto caughtUp = [&] {
      return kelvane::testing::waitUntil([&] { return following.lines() == writer.written(); }, 20000);
    };
    writeSome(400);
    ASSERT_TRUE(caughtUp()) << w.name;

    // Rotation by rename: the writer goes on writing to the old file for a while, then reopens.
    std::filesystem::rename(path, path + ".1");
    writeSome(30);
    writer.reopen();
    writeSome(300);
    ASSERT_TRUE(caughtUp()) << w.name << ": after the rename";

    // Rotation by copy-and-truncate, the writer writing on.
    std::filesystem::copy_file(path, path + ".2");
    ASSERT_EQ(::ftruncate(writer.fd(), 0), 0);
    writeSome(500);
    ASSERT_TRUE(caughtUp()) << w.name << ": after the truncation";
    following.end();

    std::vector<std::string> expected;
    for (const auto& [address, set] : agents) expected.push_back(address + " - 3");
    std::vector<std::string> listed = following.listed();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << w.name;
    EXPECT_EQ(following.follower().totals().lines, writer.written()) << w.name;
    EXPECT_EQ(following.follower().totals().unshapedLines, 0u) << w.name;
    EXPECT_EQ(following.follower().inputs(), 2u) << w.name;
  }
}

TEST(LogFollow, ReportsEachAddressOnceTheMomentItReachesTheLimit) {
  TempDir dir;
  const std::string path = dir.write("access.log", combined("10.0.0.1", "A") + combined("10.0.0.1", "a"));
  std::vector<std::string> listed;
  LogFollower::Events events;
  events.listed = [&](std::string_view address, std::uint64_t count) {
    listed.push_back(std::string(address) + " - " + std::to_string(count));
  };
  std::vector<std::uint64_t> nuls;
  events.firstNul = [&](const std::string&, std::uint64_t offset) { nuls.push_back(offset); };
  LogFollower follower(path, LogFormat(), 2, events);
  ASSERT_TRUE(follower.open());
  follower.poll(1 << 20);
  EXPECT_TRUE(listed.empty());  // "A" and "a" are one browser
  Writer writer(path, true);
  writer.write(combined("10.0.0.1", "B"));
  follower.poll(1 << 20);
  EXPECT_EQ(listed, std::vector<std::string>{"10.0.0.1 - 2"});
  // A line without its break yet waits; a CR at the end waits for a possible LF.
  writer.write(std::string(5, '\0') + "10.0.0.2 \"X\"\r");
  follower.poll(1 << 20);
  writer.write("\n" + combined("10.0.0.1", "C") + "10.0.0.2 \"Y\"");
  follower.poll(1 << 20);
  EXPECT_EQ(listed, std::vector<std::string>{"10.0.0.1 - 2"});
  follower.finish();  // the last line counts at the end
  EXPECT_EQ(listed, (std::vector<std::string>{"10.0.0.1 - 2", "10.0.0.2 - 2"}));
  EXPECT_EQ(follower.totals().lines, 6u);
  EXPECT_EQ(follower.totals().nulBytes, 5u);
  EXPECT_EQ(nuls, std::vector<std::uint64_t>{3 * combined("10.0.0.1", "A").size()});
}

// A line is left out by its length alone: longer than kLogScanChunkBytes before its break, however the
// reads cut it.
TEST(LogFollow, LeavesOutOnlyLinesLongerThanAChunk) {
  struct LengthCase {
    std::size_t size;  // before the break
    bool read;
  };
  const LengthCase cases[] = {{kLogScanChunkBytes - 1, true},
                              {kLogScanChunkBytes, true},
                              {kLogScanChunkBytes + 1, false},
                              {kLogScanChunkBytes + 200 * 1024, false}};
  std::string log;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string address = "10.0.3." + std::to_string(i);
    const std::size_t frame = combined(address, "").size() - 1;
    log += combined(address, std::string(cases[i].size - frame, 'u'));
    if (cases[i].read) expected.push_back(address + " - 1");
  }
  TempDir dir;
  const std::string path = dir.write("access.log", log);
  std::vector<std::string> listed;
  LogFollower::Events events;
  events.listed = [&](std::string_view address, std::uint64_t count) {
    listed.push_back(std::string(address) + " - " + std::to_string(count));
  };
  LogFollower follower(path, LogFormat(), 1, events);
  ASSERT_TRUE(follower.open());
  while (follower.poll(1 << 20) != 0) {
  }
  follower.finish();
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(follower.totals().lines, std::size(cases));
  EXPECT_EQ(follower.totals().unshapedLines, 2u);
}

// The wake descriptor becomes readable at each change that a follower must look at, so that the tool
// reads a line the moment it is written: a write, a rename away, a write to the renamed file, a new
// file at the path, a truncation, a delete. Each wake is drained before the next change.
TEST(LogFollow, WakesAtEachChangeOfTheFileOrOfItsName) {
  TempDir dir;
  const std::string path = dir.file("access.log");
  LogFollower follower(path, LogFormat(), 1, {});
  if (follower.wakeDescriptor() < 0) GTEST_SKIP() << "no inotify watch on " << dir.path() << " here";
  const auto woken = [&](int timeoutMs) {
    pollfd wake{follower.wakeDescriptor(), POLLIN, 0};
    const bool readable = ::poll(&wake, 1, timeoutMs) == 1;
    follower.drainWakes();
    return readable;
  };
  const std::string line = combined("10.0.0.1", "A");
  std::unique_ptr<Writer> writer;
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"the file made", [&] { writer = std::make_unique<Writer>(path, true); }},
      {"a line written", [&] { writer->write(line); }},
      {"renamed away", [&] { std::filesystem::rename(path, path + ".1"); }},
      {"a line written to the renamed file", [&] { writer->write(line); }},
      {"a new file at the path", [&] { writer->reopen(); }},
      {"cut short", [&] { ASSERT_EQ(::ftruncate(writer->fd(), 0), 0); }},
      {"deleted", [&] { std::filesystem::remove(path); }},
  };
  for (const auto& c : changes) {
    EXPECT_FALSE(woken(0)) << "before: " << c.name;
    c.change();
    EXPECT_TRUE(woken(10000)) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
