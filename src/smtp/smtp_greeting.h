#pragma once
// The texts an SMTP client sees first: the greeting and the EHLO capability list.

#include <string>
#include <string_view>

namespace fm {

class CConfig;

// "smtpsend/domain", or the machine's name when that is empty.
std::string SmtpDomain(const CConfig& config);

// "220 " + the "smtpd/welcome" template (or the built-in one when empty) with "{$domain}",
// "{$version}" and "{$time}" filled in, + CR LF.
std::string GreetingReply(const CConfig& config);

// The EHLO reply listing the extensions; STARTTLS only when it can still be started.
std::string EhloReply(std::string_view domain, bool offer_starttls);

}  // namespace fm
