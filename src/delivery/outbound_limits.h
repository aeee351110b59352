#pragma once
// The throttle on deliveries to remote destinations: how many may run at once and how
// much may leave per interval, per bind address and destination. The picker asks before it
// claims a message and keeps back the recipients that must wait; whoever finishes or gives
// up a delivery hands its slot back. This default lets everything through; the traffic
// manager provides the real limits.
//
// Thread-safety: called from every scanner and delivery worker at once.

#include <string_view>

namespace fm {

class IOutboundLimits {
 public:
  virtual ~IOutboundLimits() = default;
  // Whether a delivery from `bind_ip` to `recipient` may start now. A true answer counts
  // the delivery until Release.
  virtual bool Acquire(std::string_view /*bind_ip*/, std::string_view /*recipient*/) { return true; }
  // Whether one more delivery to `recipient` may run in a slot Acquire already granted (the
  // same message sends its recipients at one destination one after another under one
  // slot): checks and counts only the deliveries started per interval.
  virtual bool Join(std::string_view /*bind_ip*/, std::string_view /*recipient*/) { return true; }
  // Hands back a slot Acquire granted, for a delivery that is done or will not happen.
  virtual void Release(std::string_view /*bind_ip*/, std::string_view /*recipient*/) {}
};

}  // namespace fm
