// Code 109: small commands written as "name: value" lines (read like a message header);
// the line "cmd" names the command. The reply's text starts with "cmd: <name>\r\n".

#include <algorithm>
#include <array>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_store_access.h"
#include "admin/session_file.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/mailing_list.h"
#include "delivery/spam_stage.h"
#include "imap4/imap_approval.h"
#include "security/security_manager.h"
#include "security/traffic_manager.h"
#include "store/account_names.h"
#include "mime/header_fields.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/password_level.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm::rocd {

namespace {

// The account flag bit that SecretOf tests before it reads the question and answer from the
// preferences.
constexpr std::uint32_t kHasSecretQuestion = 0x200;
// Longest password ResetPassword stores; longer ones fail as kInvalid before the level check.
constexpr std::size_t kMaxPassword = 32;

struct TextCall {
  Call& call;
  std::string_view text;
  // Each field is looked up again in the whole text on every call, and its value is trimmed. A
  // name that is absent gives an empty string.
  std::string Field(std::string_view name) const { return Trim(HeaderValue(text, name)); }
};

// Every successful text command answers this way: the "cmd:" line, then the optional extra lines
// in `rest`, sent as one text field.
Reply Answer(std::string_view command, std::string_view rest = {}) {
  std::string text = "cmd: " + std::string(command) + "\r\n";
  text.append(rest);
  return Success(BodyWriter().Text(text).Take());
}

std::unique_ptr<CUser> OpenAddress(Call& call, const std::string& address) {
  AddressParts parts;
  // An address with a detail part, or one that does not split, opens no account. The caller then
  // fails with kNotFound.
  if (!SplitAddress(address, parts) || !parts.detail.empty()) return nullptr;
  return CUser::Open(StoreOf(call), parts.domain, parts.user);
}

void ApprovalError(Call& call, std::string_view text, std::string_view detail) {
  // Approval refusals are written to the system error log as the message followed by the offending
  // value.
  call.context.EventLog().SystemError(0, std::string(text) + std::string(detail));
}

Reply Approve(const TextCall& t) {
  Call& call = t.call;
  const std::string domain = t.Field("domain");
  const std::string user = t.Field("user");
  const std::string mbx = t.Field("mbx");
  const std::string uidl = t.Field("uidl");
  // Public callers are refused before any field is checked or any account is opened.
  if (call.identity.level == kLevelPublic) {
    ApprovalError(call, "[APPROVAL]No permission found", "");
    return Fail(kNoPermission);
  }
  // A caller who does not manage the domain may approve only messages of its own account. Its
  // domain and user must both match, compared without case.
  if (!ManagesDomain(call.identity, domain)) {
    if (!EqualsIgnoreCase(call.identity.domain, domain)) {
      ApprovalError(call, "[APPROVAL]domain permission rejected: ", domain);
      return Fail(kNoPermission);
    }
    if (!EqualsIgnoreCase(call.identity.user, user)) {
      ApprovalError(call, "[APPROVAL]user permission rejected: ", user);
      return Fail(kNoPermission);
    }
  }
  // The uidl names a file inside the folder, so it must be a plain file name and not empty.
  if (uidl.empty() || !IsPlainFileName(uidl)) {
    ApprovalError(call, "[APPROVAL]invalid mailid ", uidl);
    return Fail(kInvalid);
  }
  auto account = IsValidDomainName(domain) && IsValidUserName(user) ? CUser::Open(StoreOf(call), domain, user)
                                                                     : nullptr;
  // An alias has no mailbox of its own, so it is answered as not found.
  if (!account || account->get_IsAlias() != 0) {
    ApprovalError(call, "[APPROVAL]user permission rejected: ", user);
    return Fail(kNotFound);
  }
  CMailStore& store = *call.context.MailStore();
  CMBXCollection folders(account->MailboxFolder(), store);
  CMBX* folder = folders.get_ItemByName(mbx);
  if (folder == nullptr) {
    ApprovalError(call, "[APPROVAL]invalid mbx ", mbx);
    return Fail(kNotFound);
  }
  std::shared_ptr<CMail> mail = folder->get_Items().get_Item(uidl);
  if (!mail) {
    ApprovalError(call, "[APPROVAL]failed to get mail name ", uidl);
    return Fail(kNotFound);
  }
  // The approver is recorded as "user@domain", or as the bare user when the identity has no
  // domain.
  const std::string approver = call.identity.domain.empty() ? call.identity.user
                                                            : call.identity.user + "@" + call.identity.domain;
  // The held message is handed to the queue folder under the program folder, together with the
  // store's flags.
  if (!ReleaseHeldMessage(*mail, approver, call.context.ProgramFolder() + "/queue", store.Flags())) {
    ApprovalError(call, "[APPROVA]failed to create: ", mail->get_Path());
    return Fail(kFailed);
  }
  return Answer("approve");
}

Reply Unsubscribe(const TextCall& t) {
  const std::string list = t.Field("list");
  const std::string email = t.Field("email");
  auto alias = OpenAddress(t.call, list);
  // The list address must open an alias. A plain account, or an empty member address, is answered
  // as not found.
  if (!alias || alias->get_IsAlias() == 0 || email.empty()) return Fail(kNotFound);
  // The member is removed as a whole item and hears of it, as when they ask by mail.
  if (!CMailingList(t.call.context).Unsubscribe(*alias, list, Trim(email, " \t\r\n<>"))) return Fail(kNotFound);
  return Answer("unsubscribe");
}

Reply SubscribeConfirm(const TextCall& t) {
  // The pending subscription is found by its uidl alone; the caller's identity is not checked.
  if (!CMailingList(t.call.context).ConfirmPending(t.Field("uidl"))) return Fail(kNotFound);
  return Answer("subscribeconfirm");
}

// The account's question and answer, when it has set them.
bool SecretOf(CUser& user, std::string& question, std::string& answer) {
  if ((user.get_Flags() & kHasSecretQuestion) == 0) return false;
  const std::string preferences = user.get_Config().Get("preferences");
  question = Trim(HeaderValue(preferences, "secretquestion"));
  answer = Trim(HeaderValue(preferences, "secretanswer"));
  // A question or answer that is empty counts as not set, even when the flag bit is on.
  return !question.empty() && !answer.empty();
}

Reply SecretQuestion(const TextCall& t) {
  auto user = OpenAddress(t.call, t.Field("user"));
  std::string question;
  std::string answer;
  // Any caller may ask. The answer stays on the server, and only the question is returned.
  if (!user || user->get_IsAlias() != 0 || !SecretOf(*user, question, answer)) return Fail(kNotFound);
  return Answer("secretquestion", "question: " + question + "\r\n");
}

Reply ResetPassword(const TextCall& t) {
  Call& call = t.call;
  const std::string name = t.Field("user");
  const std::string& ip = call.identity.client_ip;
  CSecurityManager& security = *call.context.Security();
  // Guessing answers is guessing passwords: the same lockout applies.
  if (!security.IsAddressAllowed(name, ip) || !security.IsAccountAllowed(name, ip)) return Fail(kLocked);
  // Lockout is checked before the account is opened, so a locked address gets kLocked even for an
  // account that does not exist.
  auto user = OpenAddress(call, name);
  std::string question;
  std::string answer;
  if (!user || user->get_IsAlias() != 0 || !SecretOf(*user, question, answer)) return Fail(kNotFound);
  const std::string password = t.Field("password");
  // The question must match exactly; the answer is compared without case. A wrong pair counts as a
  // failed login for the name and the client address.
  if (question != t.Field("question") || !EqualsIgnoreCase(answer, t.Field("answer"))) {
    security.RecordAccountFailure(name, ip);
    security.RecordAddressFailure(name, ip);
    call.context.EventLog().AuthError("WEB", ip, name, "password error");
    return Fail(kFailed);
  }
  // The new password is checked only after the answer matched, so a weak password uses no failure
  // count.
  if (password.size() > kMaxPassword ||
      !CheckPasswordLevel(password, call.context.Config().GetInt("security/password_level")))
    return Fail(kInvalid);
  user->put_Password(password);
  if (!user->Update()) return Fail(kFailed);
  // A successful reset clears the account's lock-out for this client address.
  security.ClearAccount(name, ip);
  return Answer("resetpassword");
}

// Lock types: "account" (lockid "<user>/<ip>") and "ip" end a login lock-out; "traffic"
// (or no type with a lock identifier) ends a lock of the submission limits.
Reply Unlock(const TextCall& t) {
  Call& call = t.call;
  // Only the administrator ends locks, whatever their type.
  if (call.identity.level != kLevelSystem) return Fail(kNoPermission);
  const std::string type = ToLowerAscii(t.Field("locktype"));
  const std::string id = t.Field("lockid");
  CSecurityManager& security = *call.context.Security();
  // With no locktype, a lockid that IsLockId accepts is taken as a traffic lock.
  if (type == "traffic" || (type.empty() && IsLockId(id))) {
    switch (call.context.Traffic()->Unlock(id)) {
      case UnlockResult::kOk:
        return Answer("unlock");
      case UnlockResult::kInvalidId:
      case UnlockResult::kBadLockFile:
        call.context.EventLog().ReportError("unlock refused: bad lock id or lock file");
        return Fail(kInvalid);
      case UnlockResult::kNoLock:
      case UnlockResult::kNoUser:
        return Fail(kNotFound);
      case UnlockResult::kSaveFailed:
        return Fail(kFailed);
    }
  }
  if (type == "account") {
    const auto slash = id.rfind('/');
    if (slash == std::string::npos) return Fail(kInvalid);
    security.ClearAccount(id.substr(0, slash), id.substr(slash + 1));
  } else if (type == "ip") {
    // An "ip" lock is cleared for the given user, or for "-" when the request names none.
    security.ClearAddress(t.Field("user").empty() ? "-" : t.Field("user"), id);
  } else {
    return Fail(kInvalid);
  }
  return Answer("unlock");
}

// The sender of a held message confirmed it through the link of the confirmation request.
Reply NotJunk(const TextCall& t) {
  ISpamStage* stage = t.call.context.SpamStage();
  // Without a spam stage nothing can be released, so the request answers kNotAvailable.
  if (stage == nullptr) return Fail(kNotAvailable);
  return stage->ReleaseRecord(t.Field("uidl")) ? Answer("notjunk") : Fail(kNotFound);
}

// Accepted and answered without doing anything.
Reply IndexNoop(const TextCall& /*t*/) { return Answer("duindex"); }

struct TextCommand {
  std::string_view name;
  Reply (*run)(const TextCall&);
};

// Names are matched after lower-casing the "cmd" field. An unknown name answers kNotFound.
constexpr std::array kTextCommands = {
    TextCommand{"approve", Approve},
    TextCommand{"notjunk", NotJunk},
    TextCommand{"subscribeconfirm", SubscribeConfirm},
    TextCommand{"unsubscribe", Unsubscribe},
    TextCommand{"secretquestion", SecretQuestion},
    TextCommand{"resetpassword", ResetPassword},
    TextCommand{"duindex", IndexNoop},
    TextCommand{"unlock", Unlock},
};

}  // namespace

Reply TextCommand(Call& call) {
  // The body is the text itself; a header ends at an empty line, so one is added.
  std::string text(call.body);
  // Adding the blank line also ends the last field when the client sent no trailing line break.
  text += "\r\n\r\n";
  TextCall t{call, text};
  const std::string name = ToLowerAscii(t.Field("cmd"));
  for (const auto& command : kTextCommands)
    if (command.name == name) return command.run(t);
  return Fail(kNotFound);
}

}  // namespace fm::rocd
