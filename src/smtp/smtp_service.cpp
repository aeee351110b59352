#include "smtp/smtp_service.h"

#include <mutex>

#include "core/svr_context.h"
#include "net/session_factory.h"
#include "smtp/smtp_checks.h"
#include "smtp/smtp_session.h"

namespace fm {

namespace {

// The checks of the running server, made with its first session. Both smtpd listeners
// create sessions, each on its own I/O thread, hence the lock.
class SharedChecks {
 public:
  explicit SharedChecks(SmtpChecksFactory make) : make_(std::move(make)) {}

  ISmtpChecks& For(CSvrContext& context) {
    std::lock_guard lock(lock_);
    std::shared_ptr<ISmtpChecks> checks = checks_.lock();
    if (!checks || context_ != &context) {
      checks = make_(context);
      context.Own(checks);
      checks_ = checks;
      context_ = &context;
    }
    return *checks;
  }

 private:
  SmtpChecksFactory make_;
  std::mutex lock_;
  std::weak_ptr<ISmtpChecks> checks_;
  CSvrContext* context_ = nullptr;
};

}  // namespace

void RegisterSmtpService(SmtpChecksFactory make_checks) {
  auto shared = std::make_shared<SharedChecks>(std::move(make_checks));
  RegisterSessionFactory("smtpd", [shared](SessionArgs args) {
    ISmtpChecks& checks = shared->For(*args.context);
    return std::make_shared<CIoSmtpD>(std::move(args), checks);
  });
}

}  // namespace fm
