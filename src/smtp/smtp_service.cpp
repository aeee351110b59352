#include "smtp/smtp_service.h"

#include "net/session_factory.h"
#include "smtp/smtp_checks.h"
#include "smtp/smtp_session.h"

namespace fm {

void RegisterSmtpService() {
  // The anti-spam and traffic checks are not set up yet: every one answers "not configured".
  static ISmtpChecks checks;
  RegisterSessionFactory("smtpd", [](SessionArgs args) { return std::make_shared<CIoSmtpD>(std::move(args), checks); });
}

}  // namespace fm
