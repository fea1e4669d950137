// The tunables and defaults of both methods, each defined here once, with the trade-off it makes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane {

// ---- the traffic watch ----

// How often the review adds new suspects to the Possible NATs list. Shorter shows a NAT sooner but
// takes the watch lock and sorts the tally more often.
inline constexpr std::int64_t kReviewIntervalMs = 5000;
inline constexpr std::int64_t kReviewIntervalNs = kReviewIntervalMs * 1'000'000;

// Datagrams between two progress calls of the receive loop: looking at the progress costs little,
// drawing a bar more.
inline constexpr std::uint64_t kProgressEveryDatagrams = std::uint64_t{1} << 14;

// The receive buffer of the capture: a datagram longer than this is the message-too-long case and is
// not classified. 1600 holds a full Ethernet datagram with room to spare.
inline constexpr std::size_t kReceiveBufferSize = 1600;

// Kernel buffer for a live capture: room for a burst of roughly 20,000 full-size frames while the
// capture thread is busy, at the cost of that much kernel memory (the ring) per running capture.
inline constexpr int kCaptureKernelBufferBytes = 32 * 1024 * 1024;

// Snapshot length of a live capture: a datagram of kReceiveBufferSize bytes arrives whole behind the
// longest link header the capture removes (Ethernet with two VLAN tags, or Linux cooked capture v2).
inline constexpr int kCaptureSnapLength = static_cast<int>(kReceiveBufferSize) + 64;

// Capture threads on one interface at most (--threads, the window's share of the cores): each has a
// ring of kCaptureKernelBufferBytes, so more threads cost that much kernel memory apiece.
inline constexpr unsigned kMaxCaptureThreads = 16;

// The window's capture threads: one per core, at most this many. A window watches an office's link,
// which two or four rings take at line rate; each more costs a ring of kernel memory.
inline constexpr unsigned kWindowCaptureThreads = 4;

// Datagrams one of several capture threads keeps before it files them in one hold of the watch lock
// (sooner when its ring would wait). More means fewer holds; each holds the lock that much longer.
inline constexpr std::size_t kReceiveBatchDatagrams = 256;

// Bytes of each datagram a batch keeps for its evidence: the headers the evidence reads (IPv4 and TCP
// with all their options, IPv6 with its extension headers up to this length).
inline constexpr std::size_t kStagedDatagramBytes = 256;

// The live capture's ring is handed over in blocks of this size. Larger blocks mean fewer wake-ups
// at high rates; each block, however few frames it holds, takes this much of the kernel buffer.
inline constexpr std::size_t kCaptureRingBlockBytes = std::size_t{1} << 20;

// A ring block that has frames is handed over at the latest this long after its first: the most a
// datagram on a quiet link waits before the watch sees it, against one wake-up per period while
// anything arrives. Well under the review interval, so a review misses nothing that came before it.
inline constexpr int kCaptureBlockTimeoutMs = 50;

// A capture file is read in blocks of this size. Larger blocks mean fewer reads, but each block passes
// through the core's cache: at 64 KiB the evidence table and the tally stay in it, which makes the
// report about a tenth faster than with 1 MiB blocks, and the watch alone is no slower. The reader's
// buffer also holds the largest record a file may have (see PcapFileReader), whatever this is.
inline constexpr std::size_t kCaptureFileReadBlock = std::size_t{1} << 16;

// The most distinct ARP senders a capture file keeps (16 bytes each, 1 MiB): a link has one per
// machine on it, and only forged ARP reaches the bound; later ones are passed over.
inline constexpr std::size_t kMaxLinkBindings = std::size_t{1} << 16;

// The SYNs and SYN-ACKs the evidence remembers to tell a retransmission from a new connection (8
// bytes each, 1 MiB): a key is forgotten when a later SYN takes its slot, so a network that opens
// more connections than this within a retransmission's second or three counts some twice.
inline constexpr std::size_t kRecentSynSlots = std::size_t{1} << 17;

// The most distinct source addresses the suspect tally holds: its table of 2^22 slots filled to three
// quarters. About 32 MiB at the bound; a watched network has far fewer hosts, so only forged or
// scattered sources reach it.
inline constexpr std::size_t kTallySlots = std::size_t{1} << 22;
inline constexpr std::size_t kTallyBound = kTallySlots / 4 * 3;

// Slots from which the tally's slot for the next datagram is asked for ahead (2 MiB of IPv4 slots): a
// smaller table stays in a core's cache, where the hash would cost for nothing.
inline constexpr std::size_t kTallyPrefetchSlots = std::size_t{1} << 18;

// Slots a new suspect tally starts with (8 KiB): the table doubles from there as addresses arrive, so a
// small start costs a few doublings and a large one memory that a quiet capture never fills.
inline constexpr std::size_t kTallyInitialSlots = std::size_t{1} << 10;

// Slots the evidence's index of addresses and the numbering of IPv6 sources start with (8 KiB and
// 4 KiB): both double as sources arrive, so a small start costs a few doublings early in a capture
// and a large one memory that a quiet capture never fills.
inline constexpr std::size_t kEvidenceInitialSlots = std::size_t{1} << 10;

// The good-TTL list a new installation starts with: the default TTLs of the common systems.
inline constexpr std::array<std::string_view, 2> kDefaultGoodTtls = {"128", "64"};

// Suspect datagrams an address needs before a review lists it, unless the user sets another limit.
inline constexpr std::int32_t kDefaultNatLimit = 10;
inline constexpr std::string_view kDefaultNatLimitText = "10";

// The report's rows are made in blocks of this many (about 190 KiB of JSON), two blocks a thread held at
// once: larger blocks share the work more coarsely and hold more memory, smaller ones hand over more.
inline constexpr std::size_t kReportRowsPerBlock = 256;

// Rows from which the report makes them on several threads. Below it, starting the threads costs more
// than the rows they share.
inline constexpr std::size_t kReportParallelRows = 4096;

// ---- the log scan ----

// Different browsers an address needs before it is listed, unless the user sets another limit.
inline constexpr std::string_view kDefaultLogLimitText = "1";

// Input is cut into chunks of about this size at line breaks, each one unit of work for a worker.
// Larger chunks cost fewer hand-overs but more memory: a few buffers of this size per worker.
inline constexpr std::size_t kLogScanChunkBytes = 2 * 1024 * 1024;

// Under a log format other than combined a line is read whole, and one longer than this (its text
// before its line break) is left out, whatever the threads, the chunks or the reads of a pipe.
inline constexpr std::size_t kLogScanLongestFormattedLine = kLogScanChunkBytes;

// The first bytes of each log input looked at before it is scanned: for --log-format auto, the
// columns a header names, and the warnings that the default rule misreads a log. Enough for a header
// and some hundred lines; read ahead once per input.
inline constexpr std::size_t kLogFormatSampleBytes = 64 * 1024;

// A log scan's worker dedupes the entries of a chunk piece by piece of about this size before it hands
// them to the shared table: small enough that the piece, its entries and their table stay in a core's
// cache (2 MiB pieces take about a fifth longer per line), large enough that most lines repeat an entry
// of their piece (512 KiB sends fewer entries to the shared table than 256 KiB, up to 4 % less time per
// line on one or two cores, at worst the same: bench/README.md).
inline constexpr std::size_t kLogScanDedupeBytes = 512 * 1024;

// A log scan reads a chunk in this many pieces where it can (on one thread, and each worker its range of
// a file), taking each piece's whole lines before it reads the next: so the bytes are still in the
// core's cache when they are split and hashed, and the same buffer is filled again and again. Pieces
// of 64 KiB leave the most of the cache to the dedupe and the table: 256 KiB took about a tenth longer
// on two and four cores (bench/README.md); smaller ones cost more reads.
inline constexpr std::size_t kLogScanReadPieces = 32;

// The most worker threads a scan starts by default. Beyond this many they gain little (the copy out of
// the page cache and memory bandwidth bound the scan) and each costs a few chunks of memory.
inline constexpr unsigned kLogScanMaxDefaultThreads = 32;

// The pipe buffer asked for when a log is piped in. A pipe hands over at most its buffer per read,
// 64 KiB by default; this much halves the time of a piped log, and is the largest an unprivileged
// process may set by default (/proc/sys/fs/pipe-max-size).
inline constexpr int kLogScanPipeBytes = 1024 * 1024;

// Compressed input is read in pieces of this size: large enough that system calls cost little, small
// enough to be a fixed part of the memory.
inline constexpr std::size_t kLogScanInflateInputBytes = 256 * 1024;

// Bytes a worker reads past the end of its range of a file, so that the range's last line usually
// ends without a second read; each worker holds this much more than a chunk.
inline constexpr std::size_t kLogScanRangeSlackBytes = 64 * 1024;

// Distinct entries from which the result lines are counted on several threads. Below it, starting the
// threads costs more than the counting they share.
inline constexpr std::size_t kLogScanParallelCountEntries = 50000;

// The first bytes of an input that the scan looks at to choose how its table holds entries (as texts,
// or by their browsers' keys): enough lines to tell, and parsed once more than the rest.
inline constexpr std::size_t kLogScanSampleBytes = 256 * 1024;

// Lines of that sample that --log-format auto and the wrong-format warning look at: enough to see
// past a header and a few odd lines, few enough to cost nothing beside the scan.
inline constexpr std::size_t kLogFormatGuessLines = 1000;

// A worker's buffer of long entries' texts gives its memory back past this after a chunk: a larger
// bound keeps the buffer of a log of long lines from being allocated again for every chunk, a
// smaller one holds less memory between them.
inline constexpr std::size_t kLogScanKeptTextBytes = 16 * 1024 * 1024;

// One read of follow mode and of the request counts' second reading of the logs. Smaller costs more
// system calls a line; larger holds more memory and lets the bytes read leave the core's cache before
// their lines are taken.
inline constexpr std::size_t kLogStreamReadBytes = 256 * 1024;

// The walk over 64-byte blocks hands a line longer than this to memchr, which finds its end faster;
// shorter, and ordinary lines with a long query would leave the walk.
inline constexpr std::size_t kLogScanWalkedLineBytes = 512;

// Room of a worker for the entries of a batch of formatted lines whose browser was decoded (IIS's "+",
// CloudFront's %-escapes, JSON's escapes), copied there to go the batches; a longer entry goes the
// piece's dedupe, which copies only new ones.
inline constexpr std::size_t kLogScanBatchTextBytes = 64 * 1024;

// How far ahead of its blocks the walk asks for a mapped file's bytes: about the time a line costs
// times the latency of memory.
inline constexpr std::size_t kLogScanFetchAheadBytes = 2048;

// Texts of the scan's tables (entries, browsers' spellings) are packed into blocks of this size (a
// longer text gets a block of its own): few allocations, at most one part-filled block per holder.
inline constexpr std::size_t kLogScanTextBlockBytes = 64 * 1024;

// The result lines are made on several threads in parts of this many lines: each line is an
// allocation and a copy of an address rarely in the cache, worth a thread every few thousand lines.
inline constexpr std::size_t kLogScanResultLinesPerPart = 8192;

// scan-log --follow waits at most this long at the file's end before it looks again when nothing woke
// it: the latency of a new line where the system tells no change (a network file system), at the cost
// of one look per period on a quiet log.
inline constexpr int kFollowPollMs = 50;

// scan-log --follow reads at most this much between two looks at the signals: larger catches up on a
// long log with fewer looks, smaller ends sooner on a signal while it catches up.
inline constexpr std::uint64_t kFollowReadBytes = 16 * 1024 * 1024;

// merge reads the partials a batch at a time, side by side; a batch holds at most this many bytes of
// partials (and always one), so that many large partials do not all sit in memory at once.
inline constexpr std::uint64_t kMergeBatchBytes = 256 * 1024 * 1024;

// A partial's rows are made in blocks of this many, side by side: larger blocks hand over less often,
// smaller ones keep fewer rows waiting for their turn to be written.
inline constexpr std::size_t kPartialRowsPerBlock = 4096;
// The first room of a block of rows (the partials', the report's), kept from block to block: about a
// block of short texts, so that most never grow; larger touches memory a block never fills.
inline constexpr std::size_t kPartialBlockFirstBytes = 256 * 1024;
// How many rows ahead the writer asks for the texts, scattered over the scan's table: far enough that
// the waits overlap, near enough that what it asked for is still in the cache.
inline constexpr std::size_t kPartialPrefetchRows = 12;

// The sorted runs of the result lines are merged in pieces the threads share, none smaller than this
// many addresses: smaller pieces share the work more evenly, each costs a hand-over.
inline constexpr std::size_t kLogScanLeastMergePiece = 4096;

// Mapped files alive at once, each with its guard against a page the file lost: a scan maps one input
// at a time, and a process runs few scans at once; each guard is a few words the signal handler reads.
inline constexpr unsigned kMappingGuards = 64;

// readAll grows its buffer and reads by this much at a time: a settings file or a good-TTL list is one
// read, a larger file costs a read per step.
inline constexpr std::size_t kReadAllStepBytes = 64 * 1024;

// ---- the tool's output ----

// Standard output is written in pieces of about this size: a long result list goes out in few writes,
// and the piece stays in the core's cache.
inline constexpr std::size_t kOutputChunkBytes = 64 * 1024;

// An input shorter than this reads in well under a second, and gets no progress bar: it would only
// flicker. A bar shows from this much for an input of unknown size.
inline constexpr std::uint64_t kProgressMinBytes = 16 * 1024 * 1024;

// The progress bar is drawn again at most this often: often enough to look alive, rarely enough to
// cost nothing next to the reading.
inline constexpr std::int64_t kProgressRedrawMs = 100;

// The rows written into report's HTML page as HTML (the highest scores first); the page's data holds
// them all. More rows cost the browser time to lay the page out.
inline constexpr std::size_t kHtmlStaticRows = 1000;

// The browsers an HTML page lists for an address at most, the most requests first: a proxy may show
// thousands, which would make the page long; the count column has them all.
inline constexpr std::size_t kHtmlBrowsersPerAddress = 100;

// The HTML page is handed to standard output in pieces of about this size: the rows of a large report
// are never held as one text, and each piece is few writes.
inline constexpr std::size_t kHtmlPieceBytes = std::size_t{1} << 20;

// ---- the service (kelvane-cli serve) ----

// How far back evidence counts by default: a verdict reflects this much of the recent past.
inline constexpr std::int64_t kServeDefaultWindowSeconds = 3600;
// The window is cut into this many buckets of time, dropped one at a time: more buckets follow the
// window more closely, each costs one more pass over its records at every review.
inline constexpr unsigned kServeWindowBuckets = 4;
// An HTTP connection of the metrics port idle this long is closed: a slow client holds a slot no longer.
inline constexpr unsigned kServeHttpIdleSeconds = 5;
// Memory a connection of the metrics port may take for its request (line and headers): a scrape's
// request is a few hundred bytes, and a longer one is refused.
inline constexpr std::size_t kServeHttpRequestBytes = 16 * 1024;
// Connections the metrics port holds open at once, in all and from one address: enough for a few
// scrapers, few enough that a flood of connections costs a fixed amount.
inline constexpr unsigned kServeHttpConnections = 32;
inline constexpr unsigned kServeHttpConnectionsPerAddress = 8;
// At most this much of each followed log is read between two looks at the signals: larger reads
// catch up on a backlog in fewer calls, smaller ones answer a stop or a review sooner.
inline constexpr std::uint64_t kServeLogReadBytes = 4 * 1024 * 1024;
// How long the live loop waits for a signal while logs are followed: the latency of a new line,
// against the wake-ups of an idle service.
inline constexpr long kServeLogPollNs = 100'000'000;

// ---- the flow input ----

// Templates the flow reader keeps, over all exporters, observation domains and template ids (about
// 1 KiB each at most): a router sends tens, so only a flood of templates reaches it; past it a new
// template is refused and counted, and the user is warned once.
inline constexpr std::size_t kFlowTemplateBound = 16384;

// Bytes of data sets held while their template has not come yet (exporters send templates every few
// seconds, and UDP may bring data first). More holds more of a slow exporter's first seconds; past it
// the oldest set is dropped and counted.
inline constexpr std::size_t kFlowPendingBytes = 4 * 1024 * 1024;

// How long, in export seconds, a held data set waits for its template before it is dropped and
// counted: the template refresh of common exporters is well below it.
inline constexpr std::int64_t kFlowPendingSeconds = 60;

// The receive buffer asked for a UDP flow socket (as root past the system's maximum): room for about
// 8,000 full datagrams of a burst while the reader parses, at the cost of that much kernel memory.
inline constexpr int kFlowSocketBufferBytes = 16 * 1024 * 1024;

// Datagrams taken from a UDP flow socket by one call: fewer calls per datagram, a batch's buffers
// (64 KiB each) held meanwhile.
inline constexpr unsigned kFlowReceiveBatch = 32;

// A flow file is read in blocks of this size: fewer reads against a fixed buffer; an IPFIX message is at
// most 64 KiB, so a block always holds one.
inline constexpr std::size_t kFlowFileReadBytes = std::size_t{1} << 20;

// ---- the settings files ----

// config.ini, ttls.ini and a --ttls file are read up to this many bytes. A real one holds a few
// hundred; the bound keeps a huge or endless one from costing memory and time (every line of a
// good-TTL list becomes an entry of the window's list box, about 500 bytes each: 64 KiB of empty
// lines cost the window 30 MiB more and a few hundredths of a second, 1 MiB of them half a GiB).
inline constexpr std::size_t kSettingsFileBytes = 64 * 1024;

// Of a settings file longer than the bound, its whole lines within this many bytes less are read,
// so that the settings written back into that part still fit within the bound and are read again
// at the next start.
inline constexpr std::size_t kSettingsFileRoom = 4 * 1024;

// ---- the window ----

// How long start-up waits for the window manager to tell the frame it will draw, before the window is
// first shown. A manager answers within milliseconds; one that never does delays the start by this.
inline constexpr int kFrameExtentsWaitMs = 1000;

}  // namespace kelvane
