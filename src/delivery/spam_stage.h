#pragma once
// What local delivery asks of the spam manager: a decision per recipient, the recognition
// of replies to confirmation requests, the learning of correspondents from local users'
// outgoing mail, and the manager's task queue. The anti-spam part of the server provides
// the implementation and registers a factory before the server starts; without one every
// message is delivered as it is.
//
// Thread-safety: implementations are called from every delivery worker at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class CDomain;
class CSvrContext;
class CUser;

enum class SpamAction {
  kDeliver,   // not spam, or not checked: the Inbox
  kTag,       // spam, subject tagged, the Inbox
  kJunk,      // spam, the Junk folder
  kHold,      // spam held in Junk until the sender confirms (request already sent)
  kApprover,  // spam re-queued to an approver
};

struct SpamCheck {
  const std::string& path;      // the queue file
  const std::string& header;    // its header block
  long long file_size = 0;
  const std::string& sender;
  const std::string& recipient;
  const std::string& client_ip;
  const std::string& auth_user;
  const std::string& queue_name;  // the queue file's base name
  CUser& user;
  CDomain& domain;
};

struct SpamDecision {
  SpamAction action = SpamAction::kDeliver;
  std::string approver;
  std::string description;
};

class ISpamStage {
 public:
  virtual ~ISpamStage() = default;
  virtual SpamDecision Check(const SpamCheck& check) = 0;
  // A reply to a confirmation request (one of `recipients` begins "avdconfirm."): true
  // when it was recognised and consumed.
  virtual bool ConsumeConfirmation(const std::string& header, const std::string& sender,
                                   const std::vector<std::string>& recipients) = 0;
  // The local account `sender` wrote to `recipients`.
  virtual void LearnCorrespondents(CUser& sender, const std::vector<std::string>& recipients) = 0;
  // Whether `sender` is in the automatic safe list of `user` (a hit refreshes it).
  virtual bool InAutoSafeList(CUser& user, std::string_view sender) = 0;
  virtual void PushTask(std::string task) = 0;
  // A confirmation request under the record `record` bounced: the record goes and its
  // sender may be asked again.
  virtual void ForgetHeld(std::string_view record) = 0;
  // Releases the messages held under `record` (the sender confirmed them by other means);
  // false when there is no such record.
  virtual bool ReleaseRecord(std::string_view record) = 0;
};

using SpamStageFactory = std::function<std::shared_ptr<ISpamStage>(CSvrContext&)>;

// Called once before the server starts.
void RegisterSpamStage(SpamStageFactory factory);
// Builds the registered stage into `context` (nothing when none is registered).
void StartSpamStage(CSvrContext& context);

}  // namespace fm
