#pragma once
// A mailbox store over a fresh program folder (see StoreFixture), with default settings,
// and a helper that makes a mailbox folder with its status record.

#include <string>

#include "core/config.h"
#include "store/mail_store.h"
#include "store/mbx_status.h"
#include "support/temp_folder.h"
#include "unit/store/store_fixture.h"

namespace fm::test {

class MailStoreFixture : public StoreFixture {
 public:
  explicit MailStoreFixture(CRemover* remover = nullptr)
      : config_(home() / "prog", CConfig::LoadMode::kLoadOnly), mail_store_(store(), config_, remover) {}

  CConfig& config() { return config_; }
  CMailStore& mail_store() { return mail_store_; }

  // "<data>/mbx/<name>" with a status record whose lastuid is `lastuid`.
  std::string MakeFolder(const std::string& name, std::uint32_t lastuid = 0) {
    const std::string folder = DataPath("mbx/" + name);
    home().Write(Data("mbx/" + name + "/.keep"), "");
    MbxStatus status;
    status.flags = kMbxCountsValid;
    status.lastuid = lastuid;
    MbxStatusFile(folder).Create(status);
    return folder;
  }

 private:
  CConfig config_;
  CMailStore mail_store_;
};

}  // namespace fm::test
