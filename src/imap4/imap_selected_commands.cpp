// The commands of a session with a folder selected: CLOSE, EXPUNGE and UID EXPUNGE, COPY
// and UID COPY. They run on a pool worker (see imap_session.h).

#include <optional>

#include "core/svr_context.h"
#include "core/text_util.h"
#include "imap4/imap_approval.h"
#include "imap4/imap_sequence_set.h"
#include "imap4/imap_session.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_flags.h"
#include "store/mail_index.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::uint32_t kNoDeleting = 0x800;
// Messages copied per worker turn, so that a large COPY does not hold a worker for long.
constexpr std::size_t kCopySlice = 50;
constexpr std::string_view kApprovalFolder = "Approval";

// Removes the messages marked \Deleted (and, with `set`, in it by UID), in UID order; calls
// `removed` with each one's sequence number as counted after the earlier removals.
template <typename Removed>
void RemoveDeleted(CMailCollection& items, const ImapSequenceSet* set, Removed removed) {
  // Flags are only known once the headers were read.
  items.Init(true, false);
  const int count = items.get_Count(kUidOrder);
  MailIndexEntry last;
  const std::uint32_t largest = count > 0 && items.get_Entry(count - 1, kUidOrder, last) ? last.uid : 0;
  int index = 0;
  MailIndexEntry entry;
  while (items.get_Entry(index, kUidOrder, entry)) {
    const bool chosen = (entry.flags & static_cast<std::uint32_t>(kFlagDeleted)) != 0 &&
                        (set == nullptr || set->Contains(entry.uid, largest));
    if (chosen && items.Remove(entry.Name(), false)) {
      removed(index + 1);
    } else {
      ++index;
    }
  }
}

}  // namespace

void CIoImap4D::CloseFolder() {
  if ((user_->get_Flags() & kNoDeleting) == 0 && !read_only_)
    RemoveDeleted(selected_->get_Items(), nullptr, [](int) {});
  Deselect();
  Tagged("OK CLOSE completed");
}

void CIoImap4D::Expunge(const ImapCommand& command, bool by_uid) {
  if (user_->get_Flags() & kNoDeleting)
    return Refuse("NO [NOPERM] EXPUNGE failure: user does not have permission to delete the email");
  std::optional<ImapSequenceSet> set;
  if (by_uid) {
    if (command.arguments.size() < 2) return Refuse("NO EXPUNGE failure: message set is missed");
    set = ImapSequenceSet::Parse(command.arguments[1].text);
    if (!set) return Bad();
  }
  if (read_only_) return Refuse("NO EXPUNGE failure: mailbox is read-only");
  CMailCollection& items = selected_->get_Items();
  RemoveDeleted(items, set ? &*set : nullptr,
                [this](int number) { Reply("* " + std::to_string(number) + " EXPUNGE\r\n"); });
  Reply("* " + std::to_string(items.get_Count(kUidOrder)) + " EXISTS\r\n");
  Tagged("OK EXPUNGE completed");
}

void CIoImap4D::Copy(const ImapCommand& command, bool by_uid) {
  if (user_->get_Flags() & kNoDeleting)
    return Refuse("NO [NOPERM] COPY failure: user does not have permission to copy message");
  const std::size_t first = by_uid ? 1 : 0;
  if (command.arguments.size() < first + 2) return Refuse("NO COPY failure: arguments invalid");
  const std::optional<ImapSequenceSet> set = ImapSequenceSet::Parse(command.arguments[first].text);
  if (!set) return Refuse("NO COPY failure: arguments invalid");
  CMBX* target = FolderOf(command.arguments[first + 1]);
  if (target == nullptr) return Refuse("NO [TRYCREATE] target mailbox doesn't existed");

  auto job = std::make_unique<CopyJob>();
  job->target = target->get_Name();
  CMailCollection& items = selected_->get_Items();
  const int count = items.get_Count(kUidOrder);
  MailIndexEntry entry;
  const std::uint32_t largest =
      by_uid ? (count > 0 && items.get_Entry(count - 1, kUidOrder, entry) ? entry.uid : 0)
             : static_cast<std::uint32_t>(count);
  for (int index = 0; index < count && items.get_Entry(index, kUidOrder, entry); ++index) {
    const std::uint32_t number = by_uid ? entry.uid : static_cast<std::uint32_t>(index + 1);
    if (set->Contains(number, largest)) job->names.emplace_back(entry.Name());
  }
  copy_ = std::move(job);
  CopySlice();
}

void CIoImap4D::CopySlice() {
  const std::size_t end = std::min(copy_->names.size(), copy_->next + kCopySlice);
  // Copying into "Approval" is how an approver releases held messages for delivery.
  const bool approving = EqualsIgnoreCase(copy_->target, kApprovalFolder);
  CMailCollection& items = selected_->get_Items();
  CMailFlags& overlay = Context().MailStore()->Flags();
  for (; copy_->next < end; ++copy_->next) {
    const std::string& name = copy_->names[copy_->next];
    if (approving) {
      const std::shared_ptr<CMail> mail = items.get_Item(name);
      if (mail && ReleaseHeldMessage(*mail, login_name_, Context().ProgramFolder() + "/queue", overlay))
        items.UpdateFlags(name, ReadMessageFlags(*mail, overlay), false);
    }
    mailboxes_->CopyMessage(selected_->get_Name(), name, copy_->target, false);
  }
  if (copy_->next < copy_->names.size()) {
    more_ = [this] { CopySlice(); };
    return;
  }
  copy_.reset();
  Tagged("OK COPY completed");
}

}  // namespace fm
