// The main window, driven offscreen with real key and mouse events.
#include <QTest>

#include <gtest/gtest.h>

#include "shell/message_box.h"
#include "shell/tform1.h"
#include "testsupport/temp_dir.h"

namespace {

using kelvane::testing::TempDir;

TEST(Window, OpensOnNatPage) {
  TempDir dir;
  TForm1 form(dir.path() + "/", {});
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet1);
  EXPECT_FALSE(form.Button2->isEnabled());
  EXPECT_EQ(form.StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
}

}  // namespace
