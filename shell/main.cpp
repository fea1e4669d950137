// Program entry: the application, its title, the main window, the message loop.
#include <QApplication>

#include <string>
#include <vector>

#include "common/messages.h"
#include "shell/qt_text.h"
#include "shell/tform1.h"

int main(int argc, char** argv) {
  // The arguments as the system gives them, before Qt takes its own options out of argv.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  QApplication application(argc, argv);
  QApplication::setApplicationName(kelvane::shell::toQ(kelvane::msg::kAppTitle));
  TForm1 Form1(QApplication::applicationDirPath().toStdString() + "/", std::move(arguments));
  Form1.show();
  const int result = QApplication::exec();
  Form1.runFormDestroy();
  return result;
}
