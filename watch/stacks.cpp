// The tables of SYN layouts and User-Agent systems.
#include "watch/stacks.h"

#include <array>

namespace kelvane {

std::string_view stackSystemWord(StackSystem system) noexcept {
  switch (system) {
    case StackSystem::kWindows: return "windows";
    case StackSystem::kLinux: return "linux";
    case StackSystem::kApple: return "apple";
    case StackSystem::kFreeBsd: return "freebsd";
    case StackSystem::kUnknown: break;
  }
  return "";
}

LayoutStack stackOfLayout(std::string_view layout) noexcept {
  // The layouts each stack sends with its options switched on and off (window scaling, SACK,
  // timestamps), as their option writers order them. Rows of kUnknown are layouts that two systems
  // of different initial TTLs send alike: told apart by no layout, so they tell nothing.
  struct Row {
    std::string_view layout;
    StackSystem system;
    std::uint8_t family;
  };
  using enum StackSystem;
  static constexpr std::array<Row, 13> kRows = {{
      {"MSTNW", kLinux, 64},        // Linux and Android, every option on
      {"MNNSNW", kLinux, 64},       // Linux without timestamps
      {"MNNTNW", kLinux, 64},       // Linux without SACK
      {"MST", kLinux, 64},          // Linux without window scaling
      {"MNNT", kLinux, 64},         // Linux with timestamps alone
      {"MNWNNTSEE", kApple, 64},    // macOS and iOS
      {"MNWNNS", kWindows, 128},    // Windows, its default options
      {"M", kWindows, 128},         // Windows without window scaling, SACK and timestamps: MSS alone
      {"MNWSTNNNN", kFreeBsd, 64},  // FreeBSD, padded
      {"MNWST", kUnknown, 0},       // FreeBSD, and Windows with timestamps
      {"MNNS", kUnknown, 0},        // Windows without window scaling, and Linux with SACK alone
      {"MNW", kUnknown, 0},         // Windows and Linux with window scaling alone
      {"", kUnknown, 0},            // no options: crafted SYNs, scanners
  }};
  for (const Row& row : kRows) {
    if (row.layout == layout) return {row.system, row.family};
  }
  return {};
}

StackSystem systemOfUserAgent(std::string_view agent) noexcept {
  // In this order: Windows Phone and some Android browsers name Linux too, and iOS browsers name
  // "like Mac OS X".
  struct Token {
    std::string_view text;
    StackSystem system;
  };
  using enum StackSystem;
  static constexpr std::array<Token, 11> kTokens = {{
      {"Windows", kWindows},
      {"Android", kLinux},
      {"iPhone", kApple},
      {"iPad", kApple},
      {"iPod", kApple},
      {"Macintosh", kApple},
      {"Mac OS X", kApple},
      {"CrOS", kLinux},
      {"FreeBSD", kFreeBsd},
      {"Linux", kLinux},
      {"X11", kLinux},
  }};
  for (const Token& token : kTokens) {
    if (agent.find(token.text) != std::string_view::npos) return token.system;
  }
  return kUnknown;
}

}  // namespace kelvane
