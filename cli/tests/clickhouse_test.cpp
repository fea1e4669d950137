// A real ClickHouse cluster: two clickhouse-server processes on free loopback ports, each one shard of
// one cluster with its own configuration and data under a temporary directory; the tables and queries
// of contrib/clickhouse/; partials of a split log and of split captures loaded into the shards; the
// Distributed tables' answers against merge and against one scan-log and one watch over the whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "cli/tests/split_inputs.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

constexpr const char* kServer = "/usr/bin/clickhouse-server";
constexpr const char* kServerSbin = "/usr/sbin/clickhouse-server";
constexpr const char* kClient = "/usr/bin/clickhouse-client";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two ports on 127.0.0.1 that nothing listens on now (both held while the second is found, so they
// differ); the servers take them a moment later. Empty when none can be had.
std::vector<int> freeLoopbackPorts() {
  std::vector<int> ports, fds;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0) break;
    fds.push_back(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      break;
    ports.push_back(ntohs(address.sin_port));
  }
  for (const int fd : fds) ::close(fd);
  if (ports.size() != 2) ports.clear();
  return ports;
}

// One server: its configuration names both shards of the cluster "kelvane" that tables.sql uses.
class Shard {
 public:
  Shard(const TempDir& dir, const std::string& name, int port, const std::vector<int>& cluster) : port_(port) {
    const std::string root = dir.file(name);
    std::string shards;
    for (const int p : cluster)
      shards += "<shard><replica><host>127.0.0.1</host><port>" + std::to_string(p) + "</port></replica></shard>";
    dir.write(name + ".users.xml",
              "<?xml version=\"1.0\"?><yandex><profiles><default/></profiles><users><default><password></password>"
              "<networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default>"
              "</users><quotas><default/></quotas></yandex>\n");
    config_ = dir.write(name + ".config.xml",
                        "<?xml version=\"1.0\"?><yandex>"
                        "<logger><level>warning</level><log>" + root + ".log</log><errorlog>" + root +
                            ".err.log</errorlog></logger>"
                        "<tcp_port>" + std::to_string(port) + "</tcp_port><listen_host>127.0.0.1</listen_host>"
                        "<path>" + root + "/data/</path><tmp_path>" + root + "/tmp/</tmp_path>"
                        "<user_files_path>" + root + "/files/</user_files_path>"
                        "<users_config>" + dir.file(name + ".users.xml") + "</users_config>"
                        "<default_profile>default</default_profile><default_database>default</default_database>"
                        "<mark_cache_size>67108864</mark_cache_size>"
                        "<remote_servers><kelvane>" + shards + "</kelvane></remote_servers></yandex>\n");
    log_ = root + ".err.log";
    kelvane::testing::ChildOptions options;
    options.outputFile = root + ".out";
    server_ = std::make_unique<kelvane::testing::ChildProcess>(
        std::vector<std::string>{serverPath(), "--config-file=" + config_}, options);
  }

  // Asks the server to stop; the destructor waits for it. A server that still runs after a few
  // seconds (one whose peer stopped first may wait long on it) is killed: its data is thrown away.
  void stop() {
    if (server_ && server_->pid() > 0 && !stopping_) server_->sendSignal(SIGTERM);
    stopping_ = true;
  }

  ~Shard() {
    stop();
    if (server_ && server_->pid() > 0 && !server_->waitExit(3000)) server_.reset();  // killed and reaped
  }

  static std::string serverPath() { return ::access(kServer, X_OK) == 0 ? kServer : kServerSbin; }

  // Whether the server answers within the time; the reason when not.
  bool ready(std::string& reason) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->waitExit(0)) {
        reason = "clickhouse-server exited at start: " + readText(log_);
        return false;
      }
      if (query("SELECT 1").exitCode == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reason = "clickhouse-server did not answer on port " + std::to_string(port_) + " within 20 s: " + readText(log_);
    return false;
  }

  ProcessResult query(const std::string& sql, const std::string& input = "") const {
    kelvane::testing::ChildOptions options;
    options.stdinData = input;
    return kelvane::testing::runProcess(
        {kClient, "--host", "127.0.0.1", "--port", std::to_string(port_), "--multiquery", "--query", sql}, options,
        60000);
  }

 private:
  int port_;
  std::string config_;
  std::string log_;
  std::unique_ptr<kelvane::testing::ChildProcess> server_;
  bool stopping_ = false;
};

// Why the servers cannot run here; empty when they can.
std::string whyNoClickHouse() {
  if (::access(kClient, X_OK) == 0 && ::access(Shard::serverPath().c_str(), X_OK) == 0) return "";
  return "clickhouse-server and clickhouse-client are not installed (scripts/install-deps.sh installs them)";
}

// The shards, stopped together: each takes seconds to shut down.
struct Cluster {
  std::vector<std::unique_ptr<Shard>> shards;
  ~Cluster() {
    for (auto& shard : shards) shard->stop();
  }
};

std::string contrib(const std::string& name) { return readText(std::string(KELVANE_SOURCE_DIR) + "/contrib/clickhouse/" + name); }

// The query of a contrib file with its limit in place of the one it is written with.
std::string withLimit(std::string sql, const std::string& written, const std::string& limit) {
  const std::string from = "WITH " + written + " AS lim";
  sql.replace(sql.find(from), from.size(), "WITH " + limit + " AS lim");
  return sql;
}

// A partial without its first line: what ClickHouse's TSVWithNames and JSONEachRow read.
std::string rows(const std::string& partial) { return partial.substr(partial.find('\n') + 1); }

std::string checked(const ProcessResult& result) {
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

TEST(ClickHouseCluster, TwoShardsGiveWhatMergeAndOneScanGive) {
  if (const std::string why = whyNoClickHouse(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::vector<int> ports = freeLoopbackPorts();
  if (ports.empty()) GTEST_SKIP() << "no two free ports on 127.0.0.1";
  const int first = ports[0], second = ports[1];
  Cluster cluster;
  auto& shards = cluster.shards;
  shards.push_back(std::make_unique<Shard>(dir, "shard1", first, std::vector<int>{first, second}));
  shards.push_back(std::make_unique<Shard>(dir, "shard2", second, std::vector<int>{first, second}));
  for (auto& shard : shards) {
    std::string reason;
    if (!shard->ready(reason)) GTEST_SKIP() << "the ClickHouse server cannot start here: " << reason;
  }
  for (auto& shard : shards) checked(shard->query(contrib("tables.sql")));

  // A log in four parts, the parts' partials spread over the shards.
  const auto lines = randomLogLines(21, 2500);
  const std::string whole = dir.write("whole.log", joined(lines, 0, lines.size()));
  const std::size_t cuts[] = {0, 400, 1300, 1301, lines.size()};
  std::vector<std::string> merge{"merge", "--limit", ""};
  for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) {
    const std::string log = dir.write("part" + std::to_string(p) + ".log", joined(lines, cuts[p], cuts[p + 1]));
    const std::string partial = checked(runCli({"scan-log", "--emit", "pairs", "--part", std::to_string(p), log}));
    merge.push_back(dir.write("part" + std::to_string(p) + ".tsv", partial));
    checked(shards[p % 2]->query("INSERT INTO kelvane.pairs FORMAT TSVWithNames", rows(partial)));
  }
  for (const std::string limit : {"1", "2", "3", "0"}) {
    SCOPED_TRACE("limit " + limit);
    merge[2] = limit;
    const std::string expected = checked(runCli({"scan-log", "--limit", limit, whole}));
    EXPECT_EQ(checked(runCli(merge)), expected);
    EXPECT_EQ(checked(shards[0]->query(withLimit(contrib("scan.sql"), "1", limit))), expected);
  }

  // The same for a log in UTF-8 alone, its partials as JSON Lines: ClickHouse reads \u00XX as the
  // character, so a log's bytes that are no UTF-8 come back only from TSV.
  for (auto& shard : shards) checked(shard->query("TRUNCATE TABLE kelvane.pairs"));
  auto utf8 = randomLogLines(23, 1500);
  for (std::string& line : utf8) std::replace(line.begin(), line.end(), '\xe9', 'e');
  const std::string utf8Whole = dir.write("utf8.log", joined(utf8, 0, utf8.size()));
  std::vector<std::string> mergeJson{"merge", "--limit", ""};
  const std::size_t utf8Cuts[] = {0, 700, utf8.size()};
  for (std::size_t p = 0; p + 1 < std::size(utf8Cuts); ++p) {
    const std::string log = dir.write("utf8-" + std::to_string(p) + ".log", joined(utf8, utf8Cuts[p], utf8Cuts[p + 1]));
    const std::string partial =
        checked(runCli({"scan-log", "--emit", "pairs", "--format", "json", "--part", std::to_string(p), log}));
    mergeJson.push_back(dir.write("utf8-" + std::to_string(p) + ".jsonl", partial));
    checked(shards[1 - p % 2]->query("INSERT INTO kelvane.pairs FORMAT JSONEachRow", rows(partial)));
  }
  for (const std::string limit : {"1", "2"}) {
    SCOPED_TRACE("UTF-8 log, limit " + limit);
    mergeJson[2] = limit;
    const std::string expected = checked(runCli({"scan-log", "--limit", limit, utf8Whole}));
    EXPECT_EQ(checked(runCli(mergeJson)), expected);
    EXPECT_EQ(checked(shards[1]->query(withLimit(contrib("scan.sql"), "1", limit))), expected);
  }

  // Captures split in time, their counts as JSON Lines, loaded through the Distributed table.
  const auto frames = randomFrames(22, 900, 30.0);
  const std::string capture = dir.file("whole.pcap");
  writePcap(capture, frames);
  std::vector<std::string> mergeCounts{"merge", "--limit", ""};
  const std::size_t times[] = {0, 100, 450, frames.size()};
  for (std::size_t p = 0; p + 1 < std::size(times); ++p) {
    const std::string path = dir.file("part" + std::to_string(p) + ".pcap");
    writePcap(path, std::vector<Frame>(frames.begin() + static_cast<std::ptrdiff_t>(times[p]),
                                       frames.begin() + static_cast<std::ptrdiff_t>(times[p + 1])));
    const std::string partial =
        checked(runCli({"watch", "--emit", "counts", "--emit-every", "5", "--format", "json", "--read", path}));
    mergeCounts.push_back(dir.write("part" + std::to_string(p) + ".jsonl", partial));
  }
  // contrib's loader picks table and format from each file's first line.
  std::vector<std::string> load{std::string(KELVANE_SOURCE_DIR) + "/contrib/clickhouse/load-partial.sh"};
  load.insert(load.end(), mergeCounts.begin() + 3, mergeCounts.end());
  kelvane::testing::ChildOptions loadOptions;
  loadOptions.environment = {"CLICKHOUSE_CLIENT_ARGS=--host 127.0.0.1 --port " + std::to_string(second),
                             "TABLE_SUFFIX=_all"};
  checked(kelvane::testing::runProcess(load, loadOptions, 60000));
  // A Distributed insert reaches the shards in the background; wait until all rows are there.
  std::size_t expectedRows = 0;
  for (std::size_t p = 3; p < mergeCounts.size(); ++p)
    expectedRows += linesOf(readText(mergeCounts[p])).size() - 1;
  for (int i = 0; i < 100 && checked(shards[0]->query("SELECT count() FROM kelvane.counts_all")) !=
                                 std::to_string(expectedRows) + "\n";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const std::string limit : {"10", "1", "25", "-1"}) {
    SCOPED_TRACE("limit " + limit);
    mergeCounts[2] = limit;
    auto listed = linesOf(checked(runCli({"watch", "--limit", limit, "--read", capture})));
    std::sort(listed.begin(), listed.end());
    std::string expected;
    for (const auto& line : listed) expected += line + "\n";
    EXPECT_EQ(checked(runCli(mergeCounts)), expected);
    EXPECT_EQ(checked(shards[0]->query(withLimit(contrib("verdict.sql"), "10", limit))), expected);
  }
}

// contrib's loader checks every file as merge does before it loads any: a partial whose names line
// has the columns in another order (which a server may read by position, browsers as addresses), of
// another kind or version, or no partial at all, loads nothing; good partials of each form load.
TEST(ClickHouseCluster, TheLoaderRefusesWhatMergeRefusesBeforeLoadingAnything) {
  if (const std::string why = whyNoClickHouse(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::vector<int> ports = freeLoopbackPorts();
  if (ports.empty()) GTEST_SKIP() << "no free port on 127.0.0.1";
  Cluster cluster;
  cluster.shards.push_back(std::make_unique<Shard>(dir, "shard", ports[0], std::vector<int>{ports[0]}));
  Shard& shard = *cluster.shards.front();
  std::string reason;
  if (!shard.ready(reason)) GTEST_SKIP() << "the ClickHouse server cannot start here: " << reason;
  checked(shard.query(contrib("tables.sql")));

  const std::string log = dir.write("a.log", combinedLogLine("10.0.0.1", "A") + "\n" + combinedLogLine("10.0.0.1", "B") + "\n");
  const std::string pairsTsv = dir.write("pairs.tsv", checked(runCli({"scan-log", "--emit", "pairs", log})));
  const std::string pairsJson =
      dir.write("pairs.jsonl", checked(runCli({"scan-log", "--emit", "pairs", "--format", "json", log})));
  const std::string counts = dir.write("counts.tsv", "#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n"
                                                     "2026-12-18T20:06:49.123456789Z\t10.0.0.9\t12\n");
  // The same rows with the browser before the address: ClickHouse 18.16 reads them by position.
  std::string swapped = readText(pairsTsv);
  swapped.replace(swapped.find("address\tbrowser"), 15, "browser\taddress");
  for (std::size_t at = swapped.find("\t10.0.0.1\t"); at != std::string::npos; at = swapped.find("\t10.0.0.1\t", at + 1)) {
    const std::size_t end = swapped.find('\n', at);
    const std::string browser = swapped.substr(at + 10, end - at - 10);
    swapped.replace(at + 1, end - at - 1, browser + "\t10.0.0.1");
  }
  const std::string otherOrder = dir.write("swapped.tsv", swapped);
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // after "load-partial.sh: ", X for the file's path
  };
  const Case cases[] = {
      {"other order", swapped,
       "'X', line 2: the columns 'part seq browser address' are not those of kelvane.pairs ('part seq address browser')"},
      {"counts, other order", "#kelvane-partial\tcounts\t1\naddress\ttime\tsuspects\n10.0.0.9\t2026-12-18T20:06:49.123456789Z\t1\n",
       "'X', line 2: the columns 'address time suspects' are not those of kelvane.counts ('time address suspects')"},
      {"no names line", "#kelvane-partial\tpairs\t1\n0\t1\t10.0.0.1\tA\n",
       "'X', line 2: the columns '0 1 10.0.0.1 A' are not those of kelvane.pairs ('part seq address browser')"},
      {"version", "#kelvane-partial\tpairs\t2\npart\tseq\taddress\tbrowser\n",
       "'X' is a partial of format version 2; this script reads version 1"},
      {"JSON version", "{\"kelvane_partial\":\"counts\",\"version\":7}\n",
       "'X' is a partial of format version 7; this script reads version 1"},
      {"kind", "#kelvane-partial\tflows\t1\n", "'X' holds partial results of the kind 'flows', which this script does not load"},
      {"JSON kind", "{\"kelvane_partial\":\"flows\",\"version\":1}\n",
       "'X' holds partial results of the kind 'flows', which this script does not load"},
      {"no partial", "10.0.0.1 - 2\n", "'X' is not a partial result (of scan-log --emit pairs or watch --emit counts)"},
      {"header of four fields", "#kelvane-partial\tpairs\t1\tx\n",
       "'X' is not a partial result (of scan-log --emit pairs or watch --emit counts)"},
  };
  const std::string loader = std::string(KELVANE_SOURCE_DIR) + "/contrib/clickhouse/load-partial.sh";
  kelvane::testing::ChildOptions options;
  options.environment = {"CLICKHOUSE_CLIENT_ARGS=--host 127.0.0.1 --port " + std::to_string(ports[0])};
  const auto rowsHeld = [&shard] {
    return checked(shard.query("SELECT (SELECT count() FROM kelvane.pairs) + (SELECT count() FROM kelvane.counts)"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir.write("bad", c.content);
    // A good file before the bad one is not loaded either.
    const ProcessResult result = kelvane::testing::runProcess({loader, pairsTsv, bad}, options, 60000);
    std::string error = c.error;
    error.replace(error.find('X'), 1, bad);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "load-partial.sh: " + error + "\n");
    EXPECT_EQ(rowsHeld(), "0\n");
    // merge refuses the same file.
    EXPECT_EQ(runCli({"merge", bad}).exitCode, 1);
  }
  EXPECT_NE(runCli({"merge", otherOrder}).err.find("line 2: not a row of its partial"), std::string::npos);

  checked(kelvane::testing::runProcess({loader, pairsTsv, pairsJson, counts}, options, 60000));
  EXPECT_EQ(checked(shard.query("SELECT address, browser FROM kelvane.pairs ORDER BY browser, seq")),
            "10.0.0.1\tA\n10.0.0.1\tA\n10.0.0.1\tB\n10.0.0.1\tB\n");
  EXPECT_EQ(checked(shard.query("SELECT time, address, suspects FROM kelvane.counts")),
            "2026-12-18T20:06:49.123456789Z\t10.0.0.9\t12\n");
}

}  // namespace
}  // namespace kelvane::cli::testing
