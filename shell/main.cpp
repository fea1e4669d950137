// Program entry: the application, its name and font, the main window, the message loop, the shutdown.
#include <QApplication>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/settings_directory.h"
#include "shell/application.h"
#include "shell/close_requests.h"
#include "shell/tform1.h"
#include "watch/capture/privileges.h"

int main(int argc, char** argv) {
  // Before Qt loads any plugin: a build given CAP_NET_RAW holds it only for the open of a capture.
  // Root's window keeps root's rights ("Open logs" reads what root may read): for root they are no
  // boundary that a plugin could cross.
  if (::getuid() != 0) kelvane::lowerCapabilities(kelvane::AfterCapture::kReopen);
  // First of all, so that a termination signal from now on leads to an orderly end.
  kelvane::shell::catchTerminationSignals();

  QApplication application(argc, argv);
  kelvane::shell::setUpApplication();

  // The program's own arguments: Qt has taken its options (-platform, -style...) out of argv.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  TForm1 Form1(kelvane::settingsDirectory(), std::move(arguments));
  // Showing runs the start-up sequence. Close requests are taken only after it, so that one that came
  // early closes a window that has started, and the settings it read are written back.
  Form1.show();
  kelvane::shell::CloseRequests closeRequests(Form1);
  const int result = QApplication::exec();
  Form1.runFormDestroy();
  return result;
}
