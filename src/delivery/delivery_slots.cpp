/*
 * Keeps count of which outbound-limit slots this object holds, one per lower-cased recipient
 * domain, and which recipients use them. Each acquired recipient is one entry in `recipients_`,
 * and each domain's `Slot` counts those entries. Acquire asks `limits_` for a new slot or joins an
 * existing one. Release and KeepOnly remove entries through Drop, which returns a slot to
 * `limits_` once its count reaches zero. The destructor calls ReleaseAll.
 */
#include "delivery/delivery_slots.h"

#include <algorithm>

#include "core/text_util.h"
#include "delivery/outbound_limits.h"

namespace fm {
namespace {

std::string DomainKey(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return ToLowerAscii(at == std::string_view::npos ? address : address.substr(at + 1));
}

}  // namespace

CDeliverySlots::CDeliverySlots(IOutboundLimits& limits, std::string bind_ip)
    : limits_(limits), bind_ip_(std::move(bind_ip)) {}

CDeliverySlots::~CDeliverySlots() { ReleaseAll(); }

bool CDeliverySlots::Acquire(const std::string& recipient) {
  const std::string domain = DomainKey(recipient);
  auto slot = slots_.find(domain);
  if (slot != slots_.end()) {
    // A refusal from Join or Acquire returns before anything is stored, so a failed call leaves
    // the counts as they were.
    if (!limits_.Join(bind_ip_, recipient)) return false;
  } else {
    if (!limits_.Acquire(bind_ip_, recipient)) return false;
    slot = slots_.emplace(domain, Slot{recipient, 0}).first;
  }
  ++slot->second.users;
  // Acquiring the same recipient twice stores it twice and counts two users; each Release takes
  // away one.
  recipients_.push_back(recipient);
  return true;
}

void CDeliverySlots::Drop(std::vector<std::string>::iterator held) {
  // The slot is looked up before the erase, because erasing invalidates `held`.
  const auto slot = slots_.find(DomainKey(*held));
  recipients_.erase(held);
  if (slot == slots_.end() || --slot->second.users > 0) return;
  // The limits hear about the recipient the slot was taken for, not the one dropped: with a@x
  // acquired and b@x joined, dropping a then b releases under "a@x".
  limits_.Release(bind_ip_, slot->second.recipient);
  slots_.erase(slot);
}

void CDeliverySlots::Release(std::string_view recipient) {
  const auto held = std::find_if(recipients_.begin(), recipients_.end(),
                                 [&](const std::string& address) { return EqualsIgnoreCase(address, recipient); });
  if (held != recipients_.end()) Drop(held);
}

void CDeliverySlots::KeepOnly(const std::vector<std::string>& recipients) {
  for (auto held = recipients_.begin(); held != recipients_.end();) {
    const bool listed = std::any_of(recipients.begin(), recipients.end(),
                                    [&](const std::string& recipient) { return EqualsIgnoreCase(*held, recipient); });
    if (listed) {
      ++held;
    } else {
      // Erasing invalidates `held`, so it is rebuilt from its index; that index now holds the
      // entry that followed.
      const auto at = held - recipients_.begin();
      Drop(held);
      held = recipients_.begin() + at;
    }
  }
}

void CDeliverySlots::ReleaseAll() {
  // Each slot goes back exactly once, whatever its user count.
  for (const auto& [domain, slot] : slots_) limits_.Release(bind_ip_, slot.recipient);
  slots_.clear();
  recipients_.clear();
}

}  // namespace fm
