// Runs the tests that need the real window (the window's own, and the comparison of kelvane-cli with
// it) on a real QApplication; offscreen when no display is there, so that test discovery works on a
// machine without one.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shell/application.h"

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt keeps what its dialogs were last like (columns, folders) in the user's settings: the tests get
  // a settings folder of their own, so that no earlier run, the user's or a test's, changes them.
  char settings[] = "/tmp/kelvane-test-settings-XXXXXX";
  const bool ownSettings = ::mkdtemp(settings) != nullptr;
  if (ownSettings) setenv("XDG_CONFIG_HOME", settings, 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    QApplication application(argc, argv);
    kelvane::shell::setUpApplication();
    result = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  if (ownSettings) std::filesystem::remove_all(settings, ignored);
  return result;
}
