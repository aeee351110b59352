#pragma once
// A server context over a fresh program folder with its queue folders and a mailbox
// store, for the picker and processing tests, and a way to queue files into it.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "core/program_folders.h"
#include "core/svr_context.h"
#include "platform/time_format.h"
#include "store/domain_collection.h"
#include "store/mail_store.h"
#include "store/password_cipher.h"
#include "store/store.h"
#include "support/temp_folder.h"

namespace fm::test {

class PickerFixture {
 public:
  PickerFixture()
      : context_(home_.path()),
        store_(home_.path(), home_ / "data", PasswordCipher("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}")),
        mail_(store_, context_.Config(), nullptr) {
    home_.Write("data/.keep", "");
    CreateProgramFolders(context_.Config());
    context_.SetMailStore(&mail_, nullptr);
  }

  CSvrContext& context() { return context_; }
  CStore& store() { return store_; }
  const TempFolder& home() const { return home_; }

  void AddDomain(const std::string& name) { CDomainCollection(store_).Add(name, 0, 0, 0, 1, 0, "", 0); }

  // Queues a message for `recipients` under `folder`/`stem`.eml, last written `age` ago.
  // Unless `undated`, it carries a Date field of now, as every message reception queues
  // has a date of its own (its Received line).
  std::string Queue(const std::string& folder, const std::string& stem, const std::string& recipients,
                    std::chrono::seconds age = std::chrono::seconds(0), const std::string& extra = "",
                    bool undated = false) {
    const std::string relative = folder + "/" + stem + ".eml";
    const std::string date = undated ? "" : "Date: " + platform::MailDateNow() + "\r\n";
    home_.Write(relative, "X-Sender: <sender@example.org>\r\nX-Rcpt-To: " + recipients + "\r\n" + extra +
                              date + "Subject: hello\r\n\r\nbody line\r\n");
    if (age.count() > 0) {
      const timespec when{time(nullptr) - static_cast<time_t>(age.count()), 0};
      const timespec times[2] = {when, when};
      utimensat(AT_FDCWD, (home_ / relative).c_str(), times, 0);
    }
    return home_ / relative;
  }

 private:
  TempFolder home_;
  CSvrContext context_;
  CStore store_;
  CMailStore mail_;
};

}  // namespace fm::test
