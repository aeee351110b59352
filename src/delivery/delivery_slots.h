#pragma once
// The delivery slots one claimed message holds: the picker takes one slot of the outbound
// limits per remote destination of the message it lets go now, and the recipients there
// are sent one after another under it; a destination's slot goes back as soon as the last
// of its recipients no longer needs it (its delivery attempt ended, or processing sent it
// elsewhere), so the limit counts deliveries that really run and a message keeps no slot
// idle that other messages to that destination could use. Whatever is still held when the
// holder goes (an early return, an exception, a request that was never served) is handed
// back then.
//
// Thread-safety: owned by one scanner, then by one worker; not shared.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class IOutboundLimits;

class CDeliverySlots {
 public:
  CDeliverySlots(IOutboundLimits& limits, std::string bind_ip);
  ~CDeliverySlots();

  CDeliverySlots(const CDeliverySlots&) = delete;
  CDeliverySlots& operator=(const CDeliverySlots&) = delete;

  // Lets a delivery to `recipient` go with this message: under the slot already held for
  // its destination, else under a new one; false when the limits refuse it.
  bool Acquire(const std::string& recipient);
  // `recipient` (compared without regard to case) needs its slot no more; the slot of its
  // destination goes back when no other recipient there does.
  void Release(std::string_view recipient);
  // Releases every recipient not in `recipients`.
  void KeepOnly(const std::vector<std::string>& recipients);
  void ReleaseAll();

  // Recipients still under a slot, and slots held.
  std::size_t Held() const { return recipients_.size(); }
  std::size_t Slots() const { return slots_.size(); }

 private:
  struct Slot {
    std::string recipient;  // the one the slot was taken for: it names it to the limits
    int users = 0;
  };
  void Drop(std::vector<std::string>::iterator held);

  IOutboundLimits& limits_;
  std::string bind_ip_;
  std::vector<std::string> recipients_;
  std::map<std::string, Slot> slots_;  // by lower-case domain
};

}  // namespace fm
