/*
 * Builds the first texts a client sees. SmtpDomain takes "smtpsend/domain" or else the machine's
 * name, and the greeting fills the configured or built-in welcome template with that domain.
 */
#include "smtp/smtp_greeting.h"

#include "core/config.h"
#include "core/text_util.h"
#include "core/welcome_text.h"
#include "platform/host_name.h"

namespace fm {
namespace {

constexpr std::string_view kDefaultWelcome = "{$domain} Ferrymail ESMTP Service, Version: {$version} ready at {$time}";

}  // namespace

std::string SmtpDomain(const CConfig& config) {
  std::string domain = Trim(config.GetString("smtpsend/domain"));
  return domain.empty() ? platform::ComputerName() : domain;
}

std::string GreetingReply(const CConfig& config) {
  std::string text = Trim(config.GetString("smtpd/welcome"));
  if (text.empty()) text = kDefaultWelcome;
  return "220 " + FillWelcome(std::move(text), SmtpDomain(config)) + "\r\n";
}

std::string EhloReply(std::string_view domain, bool offer_starttls) {
  std::string reply = "250-";
  reply += domain;
  reply += " says hello\r\n250-DSN\r\n";
  if (offer_starttls) reply += "250-STARTTLS\r\n";
  // LOGIN is offered both in the standard AUTH line and in the "AUTH=" form, and the last line
  // starts with "250 " to close the multi-line reply.
  reply += "250-AUTH LOGIN CRAM-MD5\r\n250-AUTH=LOGIN\r\n250 ok\r\n";
  return reply;
}

}  // namespace fm
