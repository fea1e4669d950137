// Runs the tests that need the real window (the window's own, and the comparison of kelvane-cli with
// it) on a real QApplication; offscreen when no display is there, so that test discovery works on a
// machine without one.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/application.h"

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  kelvane::shell::setUpApplication();
  return RUN_ALL_TESTS();
}
