// FerrymailSvr: the mail server process (see server_main.h), with the services built so far.

#include <malloc.h>

#include "antispam/smtp_antispam_checks.h"
#include "antispam/spam_manager.h"
#include "app/server_main.h"
#include "imap4/imap_service.h"
#include "pop3/pop3_service.h"
#include "smtp/smtp_service.h"

namespace {

// Replies of up to a megabyte or two are made on pool workers and freed on the I/O thread
// once sent. glibc raises its mmap threshold each time such a block is freed, after which
// they come from the per-thread heaps and stay there: the process kept growing by some
// megabytes with every large FETCH or STORE. A fixed threshold returns them at once.
constexpr int kMmapThreshold = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  fm::RegisterSpamStage(fm::MakeSpamManager);
  fm::RegisterSmtpService(fm::MakeAntiSpamChecks);
  fm::RegisterPop3Service();
  fm::RegisterImap4Service();
  return fm::RunServer(argc, argv);
}
