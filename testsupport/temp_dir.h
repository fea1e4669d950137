// A temporary directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes bytes to file(name), replacing it; returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// The whole content of a file; fails the test when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace kelvane::testing
