// The capabilities of a program that opens its capture itself (a build tree run as root, or given
// CAP_NET_RAW with setcap): none in force while it is not opening one, and none at all once it will
// open no more. Capabilities belong to each thread; a thread inherits its creator's when it starts.
#pragma once

namespace kelvane {

// What a program keeps once a capture of its own is open.
enum class AfterCapture {
  kReopen,   // CAP_NET_RAW permitted, not in force, for the next capture (the window's Enable)
  kNothing,  // no capability at all (the tool, which captures once)
};

// Before the threads it concerns start (the window: at the start of main, before any library loads
// plugins; the tool: before its live capture starts): of all its capabilities the calling thread
// keeps CAP_NET_RAW alone, permitted but not in force, and later captures end as `after` says.
// Nothing changes for a program without capabilities.
void lowerCapabilities(AfterCapture after) noexcept;

// Gives up every capability of the calling thread, permitted ones included, in a process that
// called lowerCapabilities (elsewhere, the tests, nothing changes).
void dropCapabilities() noexcept;

// Puts CAP_NET_RAW in force on the calling thread, where it is permitted, for the open of a packet
// socket; the destructor lowers the thread's capabilities as lowerCapabilities said. Both do nothing
// in a process that never called lowerCapabilities (the tests).
class NetRawForOpen {
 public:
  NetRawForOpen() noexcept;
  ~NetRawForOpen();
  NetRawForOpen(const NetRawForOpen&) = delete;
  NetRawForOpen& operator=(const NetRawForOpen&) = delete;
};

}  // namespace kelvane
