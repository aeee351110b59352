#pragma once
// Message processing over a fresh program folder: a local domain with two accounts,
// remote delivery that fails for now (no DNS server answers), and ways to process a queued
// message and look at what it left in mailboxes and queue folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "delivery/queue_folders.h"
#include "delivery/smtp_helper.h"
#include "mime/header_fields.h"
#include "store/domain.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"
#include "store/user_collection.h"
#include "unit/delivery/picker_fixture.h"

namespace fm::test {

namespace fs = std::filesystem;

class HelperFixture : public ::testing::Test, public PickerFixture {
 protected:
  HelperFixture() {
    // Nothing answers there, so remote recipients fail for now and wait in "delay".
    context().Config().SetString("system/dnsserver", "127.0.0.1:9", false);
    AddDomain("local.test");
    AddUser("anna");
    AddUser("ben");
  }

  void AddUser(const std::string& name, int maxmbx = 0) {
    CDomain::Open(store(), "local.test")->get_Users().Add(name, "", "", "Secret123", 1, 0, maxmbx, 0);
  }

  // Claims a queued message as the picker would and processes it.
  std::vector<std::pair<std::string, std::string>> Process(const std::string& folder, const std::string& stem,
                                                           const std::string& recipients,
                                                           const std::string& extra = "",
                                                           std::vector<std::string>* delayed = nullptr) {
    const std::string queued = Queue(folder, stem, recipients, std::chrono::seconds(0), extra);
    const std::string claimed = queued.substr(0, queued.size() - 4) + ".out";
    fs::rename(queued, claimed);
    CSmtpHelper helper(claimed, context(), "0.0.0.0", "");
    helper.Run();
    if (delayed != nullptr) *delayed = helper.Delayed();
    return helper.Failures();
  }

  // The messages in a mailbox folder of an account of local.test.
  std::vector<std::string> Stored(const std::string& user, std::string_view folder = kInboxName) {
    auto account = CUser::Open(store(), "local.test", user);
    CMBXCollection mailboxes(account->MailboxFolder(), *context().MailStore());
    CMBX* mbx = mailboxes.get_ItemByName(folder);
    std::vector<std::string> contents;
    if (mbx == nullptr) return contents;
    for (const auto& entry : fs::directory_iterator(mbx->get_Path()))
      if (entry.path().extension() != ".dat")
        contents.push_back(home().Read(fs::relative(entry.path(), home().path())));
    return contents;
  }

  // Files waiting in a queue folder.
  std::vector<std::string> QueuedIn(const std::string& folder) {
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(home() / folder)) {
      // Dot names are spent files kept for reuse (spare_files.h), not messages.
      if (entry.path().filename().string().starts_with('.')) continue;
      contents.push_back(home().Read(fs::relative(entry.path(), home().path())));
    }
    return contents;
  }

  // Files waiting in the general queue folders, where re-queued copies go.
  std::vector<std::string> Requeued() {
    std::vector<std::string> contents;
    for (int sequence = 0; sequence < 14; ++sequence)
      for (std::string& message : QueuedIn(ReceptionFolder(false, sequence)))
        contents.push_back(std::move(message));
    return contents;
  }

  static std::string RecipientsOf(const std::string& message) {
    std::string value;
    GetHeader(message, "X-Rcpt-To", value);
    return value;
  }
};

}  // namespace fm::test
