// Scans access logs with the core as the window would, and reports the time and the result lines.
// usage: logscan_bench FILE [THREADS] [LIMIT] [OUTPUT] [CHUNK_BYTES] [FORMAT]
//   THREADS  0 (default) uses every core, 1 the calling thread alone
//   LIMIT    the limit text (default "1")
//   OUTPUT   where the result lines go (default: nowhere; "-" for standard output)
//   CHUNK_BYTES  size of the pieces the input is cut into (default: the scan's own)
//   FORMAT   the log format, as scan-log's --log-format takes it (default: the combined rule)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "logscan/log_scan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: logscan_bench FILE [THREADS] [LIMIT] [OUTPUT] [CHUNK_BYTES] [FORMAT]\n";
    return 2;
  }
  const std::string path = argv[1];
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  const std::string limit = argc > 3 ? argv[3] : "1";
  const std::string output = argc > 4 ? argv[4] : "";
  const std::size_t chunkBytes = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  kelvane::LogFormatOptions format;
  if (argc > 6) format.format = argv[6];
  try {
    const auto start = std::chrono::steady_clock::now();
    kelvane::LogScan scan(threads, chunkBytes);
    scan.setFormat(kelvane::LogFormat(format));
    const kelvane::LogInputCounts counts = scan.addFile(path, kelvane::Writers::kRefuse);
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto lines = scan.resultLines(limit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "lines %llu, distinct entries %zu, result lines %zu, %.3f s (load %.3f s)%s\n",
                 static_cast<unsigned long long>(scan.lineCount()), scan.entryCount(), lines.size(), seconds,
                 loadSeconds,
                 counts.unshapedLines != 0
                     ? (", lines without the expected shape " + std::to_string(counts.unshapedLines)).c_str()
                     : "");
    if (output == "-") {
      for (const auto& l : lines) std::cout << l << '\n';
    } else if (!output.empty()) {
      std::ofstream out(output);
      for (const auto& l : lines) out << l << '\n';
    }
  } catch (const kelvane::LogLoadError& e) {
    std::cerr << e.path() << ": " << e.reason() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
