// Fixtures of the fault and load tests.
#include "tests/faults/fault_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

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

extern char** environ;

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
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& dir, int timeoutMs, const std::vector<std::string>& environment) {
  ChildResult result;
  const std::string outPath = dir + "/child.out", errPath = dir + "/child.err";
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An extra entry replaces this process's entry of the same name: getenv finds the first of two, so
  // appending alone would leave the inherited value in force.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& extra) { return nameOf(extra) == nameOf(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
    }
    close(pidfd);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.maxRssKiB = usage.ru_maxrss;
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

TmpfsMount::TmpfsMount(const std::string& dir, std::size_t sizeBytes) : dir_(dir) {
  if (geteuid() != 0) {
    failure_ = "mounting a tmpfs needs root";
    return;
  }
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
    total += written.bytes;
    if (!written.ok()) break;
  }
  return total;
}

}  // namespace kelvane::faults
