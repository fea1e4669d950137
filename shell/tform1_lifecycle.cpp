// The main window's start-up sequence, close guard and shutdown sequence.
#include "common/messages.h"
#include "shell/message_box.h"
#include "shell/qt_text.h"
#include "shell/tform1.h"

void TForm1::FormShow() {
  listAdapters();
  chooseFirstAdapter();
  setStatus(kelvane::msg::kNatScanOff);
  if (!arguments().empty() && arguments().front() == "-start") Button1Click();
}

void TForm1::FormCloseQuery(bool& CanClose) {
  CanClose = Button1->isEnabled();
  if (!CanClose) {
    kelvane::shell::showMessage(this, kelvane::shell::BoxKind::kPlain,
                                kelvane::shell::toQ(kelvane::msg::kDisableNatScanFirst));
  }
}

void TForm1::FormDestroy() {}
