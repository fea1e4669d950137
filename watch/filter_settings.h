// The filter settings: the TCP switch, the UDP switch and the good-TTL list, shared by the capture
// thread (which reads them for every datagram) and the user-interface thread (which changes them).
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "common/text_list.h"
#include "common/watch_lock.h"

namespace kelvane {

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

 private:
  void rebuildGoodBits();  // caller holds the lock

  WatchLock& lock_;
  bool tcp_ = true;
  bool udp_ = true;
  TextList goodTtls_;
  // good_[t] is true when the list holds the decimal text of t as a whole entry; kept in step with
  // goodTtls_ in the same hold of the lock, so the per-datagram test is one bit.
  std::bitset<256> good_;
};

}  // namespace kelvane
