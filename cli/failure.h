// How a command of kelvane-cli fails: a usage error or a failure, each with the sentence to print.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane::cli {

// Exit status of the tool.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a file cannot be read, a capture cannot be opened
inline constexpr int kExitUsage = 2;    // an unknown option, a missing argument, a bad value

// The command line is wrong; what() is printed after "kelvane-cli: " and the tool exits with 2.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& text) : std::runtime_error(text) {}
};

// Something the command needs cannot be had; what() is printed after "kelvane-cli: " and the tool
// exits with 1.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// The reason for errno value code, as strerror gives it.
std::string reasonOf(int code);

}  // namespace kelvane::cli
