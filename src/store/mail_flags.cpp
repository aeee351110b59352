#include "store/mail_flags.h"

#include <algorithm>

#include "core/exit_codes.h"
#include "core/text_util.h"
#include "store/mail.h"

namespace fm {

namespace {

// Paths come from folder listings and from clients' folder names, which may differ in
// case for the same file on a store that was moved from a case-insensitive file system.
template <class Entries>
auto FindPath(Entries& entries, std::string_view path) {
  return std::find_if(entries.begin(), entries.end(),
                      [path](const auto& entry) { return EqualsIgnoreCase(entry.path, path); });
}

}  // namespace

int CMailFlags::Get(std::string_view path, bool& found) const {
  CSafeCSLocker locker(lock_, true, "MailFlags Get");
  const auto it = FindPath(entries_, path);
  found = it != entries_.end();
  return found ? it->flags : 0;
}

void CMailFlags::Set(std::string_view path, int flags) {
  CSafeCSLocker locker(lock_, true, "MailFlags Set");
  const auto it = FindPath(entries_, path);
  if (it != entries_.end()) {
    it->flags = flags;
    return;
  }
  if (entries_.size() >= kMaxEntries) {
    // Hundreds of message files refusing writes means the store itself is failing
    // (full disk, lost mount); growing the table would only hide that, and a fresh
    // process with start-up repair is the way back.
    EndProcess(ExitReason::kFlagTableFull, "message flag table is full");
  }
  entries_.push_back(Entry{std::string(path), flags});
}

void CMailFlags::Remove(std::string_view path) {
  CSafeCSLocker locker(lock_, true, "MailFlags Remove");
  const auto it = FindPath(entries_, path);
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t CMailFlags::Count() const {
  CSafeCSLocker locker(lock_, true, "MailFlags Count");
  return entries_.size();
}

int ReadMessageFlags(const CMail& mail, const CMailFlags& overlay) {
  bool found = false;
  const int flags = overlay.Get(mail.get_Path(), found);
  return found ? flags : mail.get_Flags();
}

bool WriteMessageFlags(CMail& mail, int flags, CMailFlags& overlay, bool sync) {
  if (mail.put_Flags(flags, sync)) {
    // The file is current again; an older overlay value would otherwise shadow it.
    overlay.Remove(mail.get_Path());
    return true;
  }
  // The client was told the flags changed; keep them here so every later read agrees
  // until a write to the file succeeds.
  overlay.Set(mail.get_Path(), flags);
  return false;
}

}  // namespace fm
