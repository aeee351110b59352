#include "delivery/delivery_slots.h"

#include <algorithm>

#include "core/text_util.h"
#include "delivery/outbound_limits.h"

namespace fm {

CDeliverySlots::CDeliverySlots(IOutboundLimits& limits, std::string bind_ip)
    : limits_(limits), bind_ip_(std::move(bind_ip)) {}

CDeliverySlots::~CDeliverySlots() { ReleaseAll(); }

bool CDeliverySlots::Acquire(const std::string& recipient) {
  if (!limits_.Acquire(bind_ip_, recipient)) return false;
  held_.push_back(recipient);
  return true;
}

void CDeliverySlots::Release(std::string_view recipient) {
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [&](const std::string& address) { return EqualsIgnoreCase(address, recipient); });
  if (held == held_.end()) return;
  limits_.Release(bind_ip_, *held);
  held_.erase(held);
}

void CDeliverySlots::KeepOnly(const std::vector<std::string>& recipients) {
  std::vector<std::string> kept;
  for (const std::string& address : held_) {
    const bool listed = std::any_of(recipients.begin(), recipients.end(),
                                    [&](const std::string& recipient) { return EqualsIgnoreCase(address, recipient); });
    if (listed) {
      kept.push_back(address);
    } else {
      limits_.Release(bind_ip_, address);
    }
  }
  held_ = std::move(kept);
}

void CDeliverySlots::ReleaseAll() {
  for (const std::string& address : held_) limits_.Release(bind_ip_, address);
  held_.clear();
}

}  // namespace fm
