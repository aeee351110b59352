// Requests on the folders and messages of an account: 43 list folders, 45 create, 47
// rename, 49 remove, 51 folder status, 53 list messages, 55 download, 57 upload, 59
// remove, 61 copy or move, 63 set flags, 65 read the header. The account itself, its
// domain's administrator or the administrator; a user whose record forbids deleting and
// folder changes (flag 0x800) is refused those.

#include <algorithm>
#include <memory>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_store_access.h"
#include "admin/session_file.h"
#include "core/svr_context.h"
#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_flags.h"
#include "store/mail_index.h"
#include "store/domain.h"
#include "store/mail_store.h"
#include "store/mailbox_quota.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm::rocd {

namespace {

// The same sort specification is used both to count and to fetch index entries, so list positions
// agree between the two calls.
constexpr std::string_view kUidOrder = "sort=imap4;order=ascent";
constexpr std::uint32_t kNoDeleteOrFolderChanges = 0x800;
// Caps one list reply at this many entries, whatever maximum the client asks for.
constexpr std::uint32_t kMaxListCount = 100000;
// A download reply must fit in one frame with its status and count.
constexpr std::uint32_t kMaxDownload = kMaxBody - 8;

// The mailbox folders of the account a request names, after the permission checks.
struct Mailbox {
  std::unique_ptr<CUser> user;
  // Built from the opened user's mailbox folder, so it is set only once every check has passed.
  std::unique_ptr<CMBXCollection> folders;
};

// Reads the domain and user, then checks in this order: parsing, reach, name validity, existence
// and non-alias, and for changing requests the 0x800 flag, which a domain manager bypasses. Reach
// is checked before the account is opened, so a refused caller gets kNoPermission whether or not
// the account exists.
std::uint32_t OpenMailbox(Call& call, BodyReader& reader, bool changes, Mailbox& out) {
  std::string domain;
  std::string user;
  reader.Text(domain).Text(user);
  if (!reader.Ok()) return kMalformed;
  if (!ReachesAccount(call.identity, domain, user)) return kNoPermission;
  if (!IsValidDomainName(domain) || !IsValidUserName(user)) return kNotFound;
  out.user = CUser::Open(StoreOf(call), domain, user);
  // An alias has no mailbox of its own, so it is reported as not found.
  if (!out.user || out.user->get_IsAlias() != 0) return kNotFound;
  if (changes && !ManagesDomain(call.identity, domain) && (out.user->get_Flags() & kNoDeleteOrFolderChanges) != 0)
    return kNoPermission;
  out.folders = std::make_unique<CMBXCollection>(out.user->MailboxFolder(), *call.context.MailStore());
  return kOk;
}

// OpenMailbox and then a folder by name (text).
std::uint32_t OpenFolder(Call& call, BodyReader& reader, bool changes, Mailbox& mailbox, CMBX*& folder) {
  std::uint32_t status = OpenMailbox(call, reader, changes, mailbox);
  std::string name;
  reader.Text(name);
  // The folder name is read even when the mailbox checks failed, so a truncated body is still
  // detected and reported as malformed ahead of the earlier status.
  if (status != kOk) return status;
  if (!reader.Ok()) return kMalformed;
  folder = mailbox.folders->get_ItemByName(name);
  // A missing folder gives kNotFound and leaves folder null.
  return folder != nullptr ? kOk : kNotFound;
}

// Whether `bytes` more still fit the account's mailbox limit (and its domain's).
bool FitsQuota(Mailbox& mailbox, std::uint64_t bytes) {
  // When the domain record cannot be opened, the limit is 0, which here means no limit.
  const std::unique_ptr<CDomain> domain = CDomain::Open(mailbox.user->Store(), mailbox.user->get_Domain());
  const std::uint32_t limit = domain ? QuotaLimitKb(*mailbox.user, *domain) : 0;
  // The upload is rounded up to whole kilobytes before it is added to the folders' total. For
  // example, a 2049-byte message adds 3, so with a total of 5000 it fits only if the limit is at
  // least 5003.
  return limit == 0 || std::uint64_t{mailbox.folders->get_TotalSize()} + (bytes + 1023) / 1024 <= limit;
}

// Clamps 64-bit values into 32-bit reply fields; for example, 5000000000 becomes 4294967295.
std::uint32_t U32(std::uint64_t value) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX)); }

// Runs `body` after the common checks; every request here ends with a complete body.
template <typename Body>
Reply WithFolder(Call& call, bool changes, Body body) {
  // Only kMalformed stops here. Any other status is handed to body, which must finish reading its
  // own fields and check Complete before acting on that status.
  BodyReader reader(call.body);
  Mailbox mailbox;
  CMBX* folder = nullptr;
  const std::uint32_t status = OpenFolder(call, reader, changes, mailbox, folder);
  if (status == kMalformed) return Fail(kMalformed);
  return body(reader, status, mailbox, folder);
}

}  // namespace

Reply ListFoldersCommand(Call& call) {
  BodyReader reader(call.body);
  Mailbox mailbox;
  const std::uint32_t status = OpenMailbox(call, reader, false, mailbox);
  // Completeness is checked before the status, so a malformed body is reported as such even when
  // the caller lacks permission.
  if (!reader.Complete()) return Fail(kMalformed);
  if (status != kOk) return Fail(status);
  const int count = mailbox.folders->get_Count();
  BodyWriter writer;
  std::uint32_t listed = 0;
  BodyWriter entries;
  // Null items are skipped and not counted, so the leading count always matches the entries that
  // follow.
  for (int i = 0; i < count; ++i) {
    CMBX* folder = mailbox.folders->get_Item(i);
    if (folder == nullptr) continue;
    const MbxStatus counters = folder->get_Status();
    entries.Text(folder->get_Name()).Number(counters.count).Number(counters.unseen).Number(counters.size_kb);
    ++listed;
  }
  // Entries are collected separately because their count has to precede them and is known only
  // after the loop.
  return Success(writer.Number(listed).Bytes(entries.Data()).Take());
}

Reply CreateFolderCommand(Call& call) {
  BodyReader reader(call.body);
  Mailbox mailbox;
  const std::uint32_t status = OpenMailbox(call, reader, true, mailbox);
  std::string name;
  reader.Text(name);
  if (!reader.Complete()) return Fail(kMalformed);
  if (status != kOk) return Fail(status);
  // An existing name gives kExists before Add is tried. Add returning null gives kInvalid, and a
  // system_error gives kFailed.
  if (mailbox.folders->get_ItemByName(name) != nullptr) return Fail(kExists);
  try {
    return mailbox.folders->Add(name, 0, 0) != nullptr ? Success() : Fail(kInvalid);
  } catch (const std::system_error&) {
    return Fail(kFailed);
  }
}

Reply RenameFolderCommand(Call& call) {
  return WithFolder(call, true, [](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    std::string name;
    reader.Text(name);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    return folder->Rename(name) ? Success() : Fail(kInvalid);
  });
}

Reply RemoveFolderCommand(Call& call) {
  return WithFolder(call, true, [](BodyReader& reader, std::uint32_t status, Mailbox& mailbox, CMBX* folder) {
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    // Removal goes through the collection using the folder's own stored name rather than the
    // requested text.
    return mailbox.folders->Remove(folder->get_Name()) ? Success() : Fail(kInvalid);
  });
}

Reply FolderStatusCommand(Call& call) {
  return WithFolder(call, false, [](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    const MbxStatus counters = folder->get_Status();
    BodyWriter writer;
    // Reply fields in order: count, unseen, size in KB, uidvalidity, then lastuid.
    writer.Number(counters.count).Number(counters.unseen).Number(counters.size_kb).Number(counters.uidvalidity);
    return Success(writer.Number(counters.lastuid).Take());
  });
}

Reply ListMessagesCommand(Call& call) {
  return WithFolder(call, false, [](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    std::uint32_t first = 0;
    std::uint32_t max = 0;
    reader.Number(first).Number(max);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    CMailCollection& items = folder->get_Items();
    const auto total = static_cast<std::uint32_t>(items.get_Count(kUidOrder));
    // A start at or past the total yields an empty range. Otherwise, with total 10, first 4 and
    // max 100, end is 4 + min(100, 6, 100000) = 10. The sum never passes total, so it cannot
    // overflow.
    const std::uint32_t end = first >= total ? first : first + std::min({max, total - first, kMaxListCount});
    BodyWriter entries;
    std::uint32_t listed = 0;
    MailIndexEntry entry;
    // The loop also stops when the index cannot supply entry i, so listed can be smaller than end
    // minus first; the reply carries both the folder total and listed.
    for (std::uint32_t i = first; i < end && items.get_Entry(static_cast<int>(i), kUidOrder, entry); ++i) {
      entries.Text(entry.Name()).Number(entry.uid).Number(U32(entry.Size())).Number(entry.flags);
      // Dates before the epoch are sent as 0, and later ones are clamped to 32 bits.
      entries.Number(U32(static_cast<std::uint64_t>(std::max<std::int64_t>(entry.date, 0))));
      ++listed;
    }
    return Success(BodyWriter().Number(total).Number(listed).Bytes(entries.Data()).Take());
  });
}

Reply DownloadMessageCommand(Call& call) {
  return WithFolder(call, false, [](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t max = 0;
    reader.Text(name).Number(offset).Number(max);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    // Only plain file names are looked up; anything else is reported as not found without asking
    // the store.
    std::shared_ptr<CMail> mail = IsPlainFileName(name) ? folder->get_Items().get_Item(name) : nullptr;
    if (!mail) return Fail(kNotFound);
    std::string content;
    if (platform::ReadWholeFile(mail->get_Path(), content) != platform::ReadStatus::kOk) return Fail(kFailed);
    // The store's own first line describes the file, not the message.
    if (content.starts_with("X-Mime-Parser")) content.erase(0, content.find('\n') + 1);
    // An offset past the end yields an empty chunk. For example, with 1000 bytes, offset 900 and
    // max 500, the count is 100.
    const std::size_t start = std::min<std::size_t>(offset, content.size());
    const std::size_t count = std::min<std::size_t>({max, kMaxDownload, content.size() - start});
    BodyWriter writer;
    writer.Number(static_cast<std::uint32_t>(count)).Bytes(std::string_view(content).substr(start, count));
    return Success(writer.Take());
  });
}

Reply UploadMessageCommand(Call& call) {
  // Upload is opened as a non-changing request, so the 0x800 record flag does not block it; only
  // the quota check can.
  return WithFolder(call, false, [](BodyReader& reader, std::uint32_t status, Mailbox& mailbox, CMBX* folder) {
    std::uint32_t flags = 0;
    std::string message;
    reader.Number(flags).Text(message);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    if (!FitsQuota(mailbox, message.size())) return Fail(kInvalid);
    // The requested flags become the new message's flags, and the reply names the stored file so
    // later requests can address it.
    std::shared_ptr<CMail> stored = folder->get_Items().AddText(message, static_cast<int>(flags), "");
    if (!stored) return Fail(kFailed);
    return Success(BodyWriter().Text(stored->get_Name()).Take());
  });
}

Reply RemoveMessageCommand(Call& call) {
  return WithFolder(call, true, [](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    std::string name;
    reader.Text(name);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    // Non-plain names and failed removals both give kNotFound.
    return IsPlainFileName(name) && folder->get_Items().Remove(name, true) ? Success() : Fail(kNotFound);
  });
}

Reply CopyMessageCommand(Call& call) {
  return WithFolder(call, true, [](BodyReader& reader, std::uint32_t status, Mailbox& mailbox, CMBX* folder) {
    std::string name;
    std::string target;
    std::uint32_t move = 0;
    reader.Text(name).Text(target).Number(move);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    std::uint32_t uid = 0;
    // The target folder must exist. Any nonzero move value moves instead of copying, and the reply
    // carries the uid the message got in the target.
    if (!IsPlainFileName(name) || mailbox.folders->get_ItemByName(target) == nullptr) return Fail(kNotFound);
    if (!mailbox.folders->CopyMessage(folder->get_Name(), name, target, move != 0, &uid)) return Fail(kNotFound);
    return Success(BodyWriter().Number(uid).Take());
  });
}

Reply SetMessageFlagsCommand(Call& call) {
  return WithFolder(call, false, [&call](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    std::string name;
    std::uint32_t flags = 0;
    reader.Text(name).Number(flags);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    std::shared_ptr<CMail> mail = IsPlainFileName(name) ? folder->get_Items().get_Item(name) : nullptr;
    if (!mail) return Fail(kNotFound);
    // Flags are written to the message before the index, so the index is left unchanged when that
    // write fails.
    if (!WriteMessageFlags(*mail, static_cast<int>(flags), call.context.MailStore()->Flags())) return Fail(kFailed);
    folder->get_Items().UpdateFlags(name, static_cast<int>(flags), true);
    return Success();
  });
}

Reply ReadHeaderCommand(Call& call) {
  return WithFolder(call, false, [](BodyReader& reader, std::uint32_t status, Mailbox&, CMBX* folder) {
    std::string name;
    reader.Text(name);
    if (!reader.Complete()) return Fail(kMalformed);
    if (status != kOk) return Fail(status);
    std::shared_ptr<CMail> mail = IsPlainFileName(name) ? folder->get_Items().get_Item(name) : nullptr;
    if (!mail) return Fail(kNotFound);
    // Replies with the header text and the message size clamped to 32 bits.
    return Success(BodyWriter().Text(mail->get_Header()).Number(U32(mail->get_Size())).Take());
  });
}

}  // namespace fm::rocd
