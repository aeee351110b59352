// FerrymailSvr: the mail server process (see server_main.h), with the services built so far.

#include "antispam/smtp_antispam_checks.h"
#include "antispam/spam_manager.h"
#include "app/server_main.h"
#include "imap4/imap_service.h"
#include "pop3/pop3_service.h"
#include "smtp/smtp_service.h"

int main(int argc, char** argv) {
  fm::RegisterSpamStage(fm::MakeSpamManager);
  fm::RegisterSmtpService(fm::MakeAntiSpamChecks);
  fm::RegisterPop3Service();
  fm::RegisterImap4Service();
  return fm::RunServer(argc, argv);
}
