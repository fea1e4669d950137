// Capture filters over libpcap's compiler and interpreter.
#include "watch/capture/capture_filter.h"

#include <pcap/pcap.h>

#include <cstring>

#include "watch/capture/pcap_file_reader.h"

namespace kelvane {

namespace {

// libpcap's DLT for a file's link type: the two numberings differ only for raw IP.
int dltOf(LinkType linkType) noexcept {
  // The cast relies on the enumerators having libpcap's own numbers as values, so a new LinkType
  // has to keep to that or be mapped here.
  return linkType == LinkType::kRaw ? DLT_RAW : static_cast<int>(linkType);
}

}  // namespace

// Owns the instructions that pcap_compile allocates. Starting zeroed lets the destructor run on a
// program that was never filled.
struct CaptureFilter::Program {
  bpf_program code{};
  ~Program() { pcap_freecode(&code); }
};

CaptureFilter::CaptureFilter(std::unique_ptr<Program> program) : program_(std::move(program)) {}

// Defined here because destroying program_ needs the complete Program, which the header only
// declares.
CaptureFilter::~CaptureFilter() = default;

std::unique_ptr<CaptureFilter> CaptureFilter::compile(const std::string& expression, LinkType linkType,
                                                      std::string& error) {
  // The handle opens no device; it only gives the compiler a link type and a snapshot length.
  // kOther is compiled as Ethernet.
  pcap_t* dead = pcap_open_dead(linkType == LinkType::kOther ? DLT_EN10MB : dltOf(linkType),
                                static_cast<int>(kPcapMaxCaptured));
  if (dead == nullptr) {
    error = "cannot compile a filter";
    return nullptr;
  }
  auto program = std::make_unique<Program>();
  // With the netmask unknown, a test for IPv4 broadcast addresses does not compile.
  const int status = pcap_compile(dead, &program->code, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  if (status != 0) {
    // The text belongs to the handle, so it is copied before the handle is closed.
    error = pcap_geterr(dead);
    pcap_close(dead);
    program->code = bpf_program{};
    return nullptr;
  }
  pcap_close(dead);
  return std::unique_ptr<CaptureFilter>(new CaptureFilter(std::move(program)));
}

// Length tests use the wire length, while loads are bounded by the captured bytes: a 1500-byte
// frame cut to 96 still passes "greater 1000", but a filter that loads beyond byte 96 rejects it.
bool CaptureFilter::passes(const std::uint8_t* frame, std::size_t captured, std::size_t wireLength) const noexcept {
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(captured);
  header.len = static_cast<bpf_u_int32>(wireLength);
  return pcap_offline_filter(&program_->code, &header, frame) != 0;
}

std::vector<FilterInstruction> kernelFilter(const std::string& expression, LinkType linkType, int snapLength,
                                            std::string& error) {
  // The memcpy below needs equal sizes; the order of the fields is not checked here.
  static_assert(sizeof(FilterInstruction) == sizeof(bpf_insn));
  std::vector<FilterInstruction> program;
  pcap_t* dead = pcap_open_dead(dltOf(linkType), snapLength);
  if (dead == nullptr) {
    error = "cannot compile a filter";
    return program;
  }
  bpf_program code{};
  if (pcap_compile(dead, &code, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    error = pcap_geterr(dead);
  } else {
    // bf_len counts instructions, not bytes: 4 instructions of 8 bytes copy 32. The copy outlives
    // pcap_freecode.
    program.resize(code.bf_len);
    std::memcpy(program.data(), code.bf_insns, code.bf_len * sizeof(bpf_insn));
    pcap_freecode(&code);
  }
  pcap_close(dead);
  return program;
}

// An expression accepted here can still fail in setFilter when the file has another link type.
std::string captureFilterError(const std::string& expression) {
  std::string error;
  return CaptureFilter::compile(expression, LinkType::kEthernet, error) ? std::string() : error;
}

}  // namespace kelvane
