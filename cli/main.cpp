// kelvane-cli: both methods of Kelvane without a desktop, on logs, captures and live adapters.
#include "cli/tool.h"
#include "watch/capture/privileges.h"

int main(int argc, char** argv) {
  // Before anything else runs: a build given CAP_NET_RAW holds it only for the open of its capture.
  kelvane::lowerCapabilitiesAtStart(kelvane::AfterCapture::kNothing);
  return kelvane::cli::runTool(argc, argv);
}
