// The operating systems that a TCP SYN's option layout and a User-Agent name: the two tables the
// verdict compares across layers. docs/report.md lists both.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane {

// A system as far as the traffic can tell it: iOS and macOS share one stack, Android and ChromeOS
// run Linux's.
enum class StackSystem : std::uint8_t { kUnknown = 0, kWindows, kLinux, kApple, kFreeBsd };
inline constexpr unsigned kStackSystems = 5;

// The word of a system in the report: "windows", "linux", "apple", "freebsd"; "" for kUnknown.
std::string_view stackSystemWord(StackSystem system) noexcept;

// What a SYN's option layout tells: the system whose stack sends it and that system's initial TTL.
// A layout that no system sends, or that two systems of different initial TTLs both send, tells
// nothing: kUnknown and 0, never a guess.
struct LayoutStack {
  StackSystem system = StackSystem::kUnknown;
  std::uint8_t family = 0;
};
// layout: the options in order as letters (SynSignature::layout, "MSTNW").
LayoutStack stackOfLayout(std::string_view layout) noexcept;

// The system a User-Agent names: Windows, Android and ChromeOS (as Linux), iOS and macOS (as Apple),
// FreeBSD, Linux; kUnknown for one that names none (curl, crawlers).
StackSystem systemOfUserAgent(std::string_view agent) noexcept;

}  // namespace kelvane
