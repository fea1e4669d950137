// kelvane-cli: both methods of Kelvane without a desktop, on logs, captures and live adapters.
#include "cli/tool.h"

int main(int argc, char** argv) { return kelvane::cli::runTool(argc, argv); }
