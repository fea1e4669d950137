// The filter settings: the TCP switch, the UDP switch and the good-TTL list, shared by the capture
// thread (which reads them for every datagram) and the user-interface thread (which changes them).
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <string>

#include "common/text_list.h"
#include "common/watch_lock.h"

namespace kelvane {

// The settings copied out in one hold, for a reader that classifies many datagrams between changes
// (the receive loop, IPv4 and IPv6); FilterSettings::refresh keeps it up to date.
struct FilterView {
  std::uint64_t generation = ~std::uint64_t{0};  // of the settings it copies; none at first
  bool tcp = true;
  bool udp = true;
  std::bitset<256> good;
  bool isGoodTtl(std::uint8_t ttl) const noexcept { return good.test(ttl); }
};

// Every member takes the watch lock for its one read or update and releases it at once, so a datagram
// is classified with the settings as they were before a change or after it, never half changed.
class FilterSettings {
 public:
  // The built-in settings: both switches on, the good-TTL list "128", "64".
  explicit FilterSettings(WatchLock& lock);

  // Read by the classifier for every datagram, so inline; each is one hold of the lock.
  bool tcp() const {
    WatchGuard hold(lock_);
    return tcp_;
  }
  bool udp() const {
    WatchGuard hold(lock_);
    return udp_;
  }
  void setTcp(bool on);
  void setUdp(bool on);

  // The whole-entry test of the good-TTL list for ttl's decimal text without leading zeros.
  bool isGoodTtl(std::uint8_t ttl) const {
    WatchGuard hold(lock_);
    return good_.test(ttl);
  }

  // Appends an entry unchanged (the form typed is kept: "064" is stored and matches no TTL).
  void addGoodTtl(std::string entry);
  // Removes the entry at index; an index that names no entry does nothing.
  void removeGoodTtl(int index);
  // Replaces the whole list in one update.
  void setGoodTtls(const TextList& entries);
  // A copy of the list, taken in one hold.
  TextList goodTtls() const;

  // Brings view up to date: one hold when the settings changed since it was copied, none otherwise
  // (every change counts a generation, read without the lock). A datagram classified with the view
  // sees the settings as they were before a change or after it, as with the reads above.
  void refresh(FilterView& view) const {
    if (view.generation == generation_.load(std::memory_order_acquire)) return;
    WatchGuard hold(lock_);
    view.generation = generation_.load(std::memory_order_relaxed);
    view.tcp = tcp_;
    view.udp = udp_;
    view.good = good_;
  }

 private:
  void rebuildGoodBits();  // caller holds the lock
  // Counts a change; caller holds the lock, after the change.
  void changed() noexcept { generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  WatchLock& lock_;
  bool tcp_ = true;
  bool udp_ = true;
  TextList goodTtls_;
  // good_[t] is true when the list holds the decimal text of t as a whole entry; kept in step with
  // goodTtls_ in the same hold of the lock, so the per-datagram test is one bit.
  std::bitset<256> good_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kelvane
