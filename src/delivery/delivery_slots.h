#pragma once
// The delivery slots one claimed message holds: the picker takes a slot of the outbound
// limits for each remote recipient it lets go now, and the slot goes back as soon as that
// recipient no longer needs it (its delivery attempt ended, or processing sent it
// elsewhere), so a message sending its recipients one after another keeps no slots idle
// that other messages to the same destination could use. Whatever is still held when the
// holder goes (an early return, an exception, a request that was never served) is handed
// back then.
//
// Thread-safety: owned by one scanner, then by one worker; not shared.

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

  // Takes a slot for a delivery to `recipient`; false when its destination is at its limit.
  bool Acquire(const std::string& recipient);
  // Hands back one slot held for `recipient` (compared without regard to case), if any.
  void Release(std::string_view recipient);
  // Hands back the slots of every recipient not in `recipients`.
  void KeepOnly(const std::vector<std::string>& recipients);
  void ReleaseAll();

  std::size_t Held() const { return held_.size(); }

 private:
  IOutboundLimits& limits_;
  std::string bind_ip_;
  std::vector<std::string> held_;
};

}  // namespace fm
