// The mailbox commands of an authenticated session: SELECT and EXAMINE, LIST, XLIST and
// LSUB, SUBSCRIBE and UNSUBSCRIBE, CREATE, DELETE, RENAME and STATUS. They run on a pool
// worker (see imap_session.h).

#include <algorithm>
#include <system_error>

#include "core/pattern_match.h"
#include "core/text_util.h"
#include "imap4/imap_arguments.h"
#include "imap4/imap_session.h"
#include "imap4/imap_utf7.h"
#include "store/mail_collection.h"
#include "store/mail_index.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/mbx_status.h"
#include "store/user.h"

namespace fm {
namespace {

// When this bit is set in the user's flags, CREATE, DELETE and RENAME are refused with NOPERM.
constexpr std::uint32_t kNoFolderChanges = 0x800;

// The special-use attributes (RFC 6154) of the default folders, by directory name.
std::string SpecialUse(std::string_view name) {
  // Matched without regard to case against the stored folder name, not the wire name, so escaped
  // spaces are written as "%20".
  if (EqualsIgnoreCase(name, "Sent%20Items")) return "\\Sent";
  if (EqualsIgnoreCase(name, "Drafts")) return "\\Drafts";
  if (EqualsIgnoreCase(name, "Deleted%20Items")) return "\\Trash";
  if (EqualsIgnoreCase(name, "Junk")) return "\\Junk \\Spam";
  return {};
}

// LIST and LSUB patterns: "%" is taken as "*", so a pattern matches across hierarchy levels.
bool ListPatternMatches(std::string pattern, std::string_view name) {
  // An empty pattern matches nothing. Once '%' becomes '*', "INBOX.%" also matches "INBOX.A.B".
  if (pattern.empty() || pattern.front() == '0') return false;
  std::replace(pattern.begin(), pattern.end(), '%', '*');
  return WildcardMatch(pattern, name);
}

std::string Unquoted(const ImapArgument& argument) {
  // A literal is taken exactly as it was sent; a quoted string is unquoted.
  return argument.literal ? argument.text : ImapUnquote(argument.text);
}

}  // namespace

CMBX* CIoImap4D::FolderOf(const ImapArgument& argument) {
  // A wire name that cannot be translated, or that translates to an empty name, gives null without
  // a lookup; the lookup can also give null.
  const std::optional<std::string> name = FolderFromWireName(argument.text);
  if (!name || name->empty()) return nullptr;
  return mailboxes_->get_ItemByName(*name);
}

void CIoImap4D::ClearRecent(CMBX& mbx) {
  MbxStatusChange change;
  change.recent = 0;
  mbx.put_Status(change);
}

// Also called by DELETE when the selected folder is removed.
void CIoImap4D::Deselect() {
  selected_ = nullptr;
  read_only_ = false;
  if (state_ == State::kSelected) state_ = State::kAuthenticated;
}

void CIoImap4D::Select(const ImapCommand& command, bool read_only) {
  const std::string_view verb = read_only ? "EXAMINE" : "SELECT";
  // A new selection ends the old one even when it fails (RFC 3501), so a client never works
  // on a folder it did not mean.
  Deselect();
  if (command.arguments.empty())
    return Refuse(read_only ? "NO EXAMINE failure: arguments invalid"
                            : "NO select failure: arguments invalid");
  CMBX* mbx = FolderOf(command.arguments[0]);
  if (mbx == nullptr) return Refuse(std::string("NO [NONEXISTENT] ").append(verb).append(" failure: invalid mailbox"));

  CMailCollection& items = mbx->get_Items();
  // EXISTS is the count of messages in UID order.
  const int count = items.get_Count(kUidOrder);
  const MbxStatus status = mbx->get_Status();
  // The status is read before recent is cleared, so this response still reports the earlier count,
  // capped by unseen: recent 5 and unseen 3 report 3.
  ClearRecent(*mbx);
  selected_ = mbx;
  // STORE checks this flag and refuses changes in a folder opened by EXAMINE.
  read_only_ = read_only;
  state_ = State::kSelected;
  Reply("* " + std::to_string(count) + " EXISTS\r\n");
  Reply("* " + std::to_string(std::min(status.recent, status.unseen)) + " RECENT\r\n");
  Reply("* OK [UIDVALIDITY " + std::to_string(status.uidvalidity) + "] UIDs valid\r\n");
  Reply("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n");
  Reply("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\Answered \\Flagged \\Draft)] Limited\r\n");
  Tagged(read_only ? "OK [READ-ONLY] EXAMINE completed" : "OK [READ-WRITE] SELECT completed");
}

void CIoImap4D::List(const ImapCommand& command, std::string_view verb) {
  // The completion text echoes the verb, so LIST and XLIST share this code.
  const std::string done = std::string("OK ").append(verb).append(" Completed");
  if (command.arguments.size() < 2)
    return Refuse(std::string("NO ").append(verb).append(" failure: arguments invalid"));
  const std::string reference = Unquoted(command.arguments[0]);
  const std::string pattern = Unquoted(command.arguments[1]);
  // An empty pattern gets only the hierarchy delimiter "." with \Noselect, as does a reference
  // longer than one character while a folder is selected.
  if (pattern.empty() || (reference.size() > 1 && selected_ != nullptr)) {
    Reply(std::string("* ").append(verb).append(" (\\Noselect) \".\" \"\"\r\n"));
    return Tagged(pattern.empty() ? "OK LIST Completed" : done);
  }
  const int count = mailboxes_->get_Count();
  std::vector<std::string> names;
  // All names are collected first, so the children test can scan every folder.
  for (int index = 0; index < count; ++index)
    if (const CMBX* mbx = mailboxes_->get_Item(index)) names.push_back(mbx->get_Name());
  for (const std::string& name : names) {
    const std::string shown = WireNameOfFolder(name);
    // The pattern is matched against the wire name, while the special-use lookup uses the stored
    // name.
    if (!ListPatternMatches(pattern, shown)) continue;
    std::string attributes = SpecialUse(name);
    if (!attributes.empty()) attributes += " ";
    const bool children = std::any_of(names.begin(), names.end(), [&](const std::string& other) {
      // Another folder is a child when the name plus '.' starts it: "Work.Old" is a child of
      // "Work", but "Workshop" is not, because its character after "Work" is 's'.
      return other.size() > name.size() + 1 && other[name.size()] == '.' && StartsWithIgnoreCase(other, name);
    });
    attributes += children ? "\\HasChildren" : "\\HasNoChildren";
    Reply(std::string("* ")
              .append(verb)
              .append(" (")
              .append(attributes)
              .append(") \".\" \"")
              .append(shown)
              .append("\"\r\n"));
  }
  Tagged(done);
}

// The reference argument is ignored. Only folders with the subscribed bit are listed, and they
// carry no attributes.
void CIoImap4D::Lsub(const ImapCommand& command) {
  if (command.arguments.size() < 2) return Refuse("NO LSUB failure: arguments invalid");
  const std::string pattern = Unquoted(command.arguments[1]);
  const int count = mailboxes_->get_Count();
  for (int index = 0; index < count; ++index) {
    const CMBX* mbx = mailboxes_->get_Item(index);
    if (mbx == nullptr || (mbx->get_Flags() & kMbxSubscribed) == 0) continue;
    const std::string shown = WireNameOfFolder(mbx->get_Name());
    if (ListPatternMatches(pattern, shown)) Reply("* LSUB () \".\" \"" + shown + "\"\r\n");
  }
  Tagged("OK LSUB Completed");
}

void CIoImap4D::Subscribe(const ImapCommand& command, bool subscribe) {
  CMBX* mbx = command.arguments.empty() ? nullptr : FolderOf(command.arguments[0]);
  const std::uint32_t flags = mbx == nullptr ? 0 : mbx->get_Flags();
  // A missing or unknown folder and a failed flag write get the same refusal; the other flag bits
  // are kept.
  if (mbx == nullptr || !mbx->put_Flags(subscribe ? flags | kMbxSubscribed : flags & ~kMbxSubscribed))
    return Refuse(subscribe ? "NO subscribe failure: arguments invalid"
                            : "NO unsubscribe failure: arguments invalid");
  Tagged(subscribe ? "OK SUBSCRIBE completed" : "OK UNSUBSCRIBE completed");
}

void CIoImap4D::Create(const ImapCommand& command) {
  if (user_->get_Flags() & kNoFolderChanges)
    return Refuse("NO [NOPERM] CREATE failure: user does have the permission to create folder");
  const std::optional<std::string> name =
      command.arguments.empty() ? std::nullopt : FolderFromWireName(command.arguments[0].text);
  // Clients tell "already there" from other refusals by the response code alone (RFC 5530).
  if (name && !name->empty() && FolderOf(command.arguments[0]) != nullptr)
    return Refuse("NO [ALREADYEXISTS] CREATE failure: arguments invalid");
  CMBX* created = nullptr;
  if (name && !name->empty()) {
    try {
      created = mailboxes_->Add(*name, 0, 0);
    } catch (const std::system_error&) {
      created = nullptr;
    }
  }
  if (created == nullptr) return Refuse("NO CREATE failure: arguments invalid");
  Tagged("OK CREATE completed");
}

void CIoImap4D::Delete(const ImapCommand& command) {
  if (user_->get_Flags() & kNoFolderChanges)
    return Refuse("NO [NOPERM] DELETE failure: user does have the permission to delete folder");
  if (command.arguments.empty()) return Refuse("NO DELETE failure: arguments invalid");
  CMBX* mbx = FolderOf(command.arguments[0]);
  if (mbx == nullptr) return Refuse("NO [NONEXISTENT] DELETE failure: arguments invalid");
  // Folders marked as system folders can never be deleted.
  if (mbx->get_Flags() & kMbxSystem) return Refuse("NO [CANNOT] DELETE failure: system foler can't be deleted");
  // The selected folder is deselected before removal, and it stays deselected even if Remove then
  // fails.
  if (mbx == selected_) Deselect();
  if (!mailboxes_->Remove(mbx->get_Name())) return Refuse("NO DELETE failure: arguments invalid");
  Tagged("OK DELETE completed");
}

void CIoImap4D::Rename(const ImapCommand& command) {
  if (user_->get_Flags() & kNoFolderChanges)
    return Refuse("NO [NOPERM] RENAME failure: user does have the permission to rename folder");
  CMBX* mbx = command.arguments.size() < 2 ? nullptr : FolderOf(command.arguments[0]);
  const std::optional<std::string> name =
      command.arguments.size() < 2 ? std::nullopt : FolderFromWireName(command.arguments[1].text);
  // The checks run in order: a valid new name, an existing source, not a system folder, and no
  // other folder already holding the new name. A new name that resolves to the same folder passes
  // on to Rename.
  if (!name || name->empty()) return Refuse("NO RENAME failure: arguments invalid");
  if (mbx == nullptr) return Refuse("NO [NONEXISTENT] RENAME failure: arguments invalid");
  if (mbx->get_Flags() & kMbxSystem) return Refuse("NO [CANNOT] RENAME failure: system foler can't be renamed");
  if (CMBX* other = FolderOf(command.arguments[1]); other != nullptr && other != mbx)
    return Refuse("NO [ALREADYEXISTS] RENAME failure: system error");
  if (!mbx->Rename(*name)) return Refuse("NO RENAME failure: system error");
  Tagged("OK RENAME completed");
}

void CIoImap4D::Status(const ImapCommand& command) {
  if (command.arguments.size() < 2) return Refuse("NO STATUS failure: arguments invalid");
  CMBX* mbx = FolderOf(command.arguments[0]);
  if (mbx == nullptr) return Refuse("NO [NONEXISTENT] status failure: invalid mailbox");
  CMailCollection& items = mbx->get_Items();
  const int count = items.get_Count(kUidOrder);
  const MbxStatus status = mbx->get_Status();
  std::string listed;
  // Item names are upper-cased, and unknown items are skipped without an error.
  for (std::string item : SplitImapList(command.arguments[1].text)) {
    for (char& c : item)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    std::uint32_t value = 0;
    if (item == "MESSAGES") {
      value = static_cast<std::uint32_t>(count);
    } else if (item == "RECENT") {
      value = status.recent;
    } else if (item == "UIDNEXT") {
      // Every requested item is answered, an empty folder's too, and UIDNEXT never goes
      // back: it follows the last UID handed out, not the last one still present.
      MailIndexEntry last;
      // The newest UID comes from the last entry in UID order: lastuid 10 and newest 12 give 13,
      // and an empty folder with lastuid 0 gives 1.
      const std::uint32_t newest = count > 0 && items.get_Entry(count - 1, kUidOrder, last) ? last.uid : 0;
      value = std::max(status.lastuid, newest) + 1;
    } else if (item == "UIDVALIDITY") {
      value = status.uidvalidity;
    } else if (item == "UNSEEN") {
      value = status.unseen;
    } else {
      continue;
    }
    if (!listed.empty()) listed += " ";
    listed.append(item).append(" ").append(std::to_string(value));
  }
  const ImapArgument& shown = command.arguments[0];
  // The mailbox is echoed as the client sent it, and a literal is wrapped in quotes.
  Reply("* STATUS " + (shown.literal ? "\"" + shown.text + "\"" : shown.text) + " (" + listed + ")\r\n");
  Tagged("OK STATUS completed");
}

}  // namespace fm
