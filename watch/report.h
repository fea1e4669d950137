// The report of the evidence: one row per source address with its verdict, written as JSON Lines,
// TSV or text. The field names and meanings are a contract, documented in docs/report.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "watch/evidence.h"
#include "watch/verdict.h"

namespace kelvane {

struct ReportRow {
  AddressEvidence evidence;
  // The row's address text; "" for the IPv4 text of evidence.address. An IPv6 row names its source
  // or prefix here, its evidence.address being only the number it was filed under.
  std::string address;
  Verdict verdict;
  bool listed = false;                    // the Possible NATs verdict lists it
  std::optional<std::uint32_t> browsers;  // distinct User-Agent values in the logs; none without logs
  std::uint8_t agentSystems = 0;          // the systems its User-Agents name (LogFacts::systems)
};

enum class ReportFormat { kJson, kTsv, kText };

// The TSV header line (without LF); "" for the other formats.
std::string reportHeader(ReportFormat format);

// One row: a JSON object on one line, a TSV line, or a text block of several lines; no final LF.
std::string reportRow(const ReportRow& row, ReportFormat format);

// A TTL counted for an address: the initial TTL it comes from, the hops between, and its datagrams.
struct TtlEntry {
  unsigned ttl, family, distance, count;
};

// The TTLs counted for the address, most frequent first; equal counts by TTL, highest first.
std::vector<TtlEntry> ttlEntries(const AddressEvidence& e);

}  // namespace kelvane
