#include "smtp/sender_policy.h"

#include <string>

#include "core/config.h"
#include "core/ip_list.h"
#include "core/text_util.h"
#include "smtp/smtp_address.h"
#include "smtp/smtp_checks.h"
#include "store/domain.h"
#include "store/user.h"

namespace fm {

namespace {

// User flag: the account may not be used as the sender of an unauthenticated session.
constexpr uint32_t kUserLocalSenderNeedsAuth = 0x100;

PolicyReply Refuse(std::string_view text, bool quit = false) {
  return PolicyReply{std::string(text), quit, false};
}

bool DbWhiteListConfigured(const CConfig& config) {
  return config.GetInt("smtpd/dbwlistenable") != 0 && !config.GetString("smtpd/dbwlistconn").empty() &&
         !config.GetString("smtpd/dbwlistsql").empty();
}

}  // namespace

bool LocalSenderAllowed(std::string_view sender, const SmtpClient& client, PolicyEnv& env) {
  if (client.authenticated) return true;
  CStore& store = PolicyStore(env);
  auto domain = CDomain::Open(store, DomainOf(sender));
  if (!domain) return true;  // not one of ours: nothing to protect

  const CConfig& config = env.config;
  if (config.GetInt("avs/enabled") != 0 && config.GetInt("avs/authuser") != 0 && domain->get_IsAlias() == 0) {
    // Forged local senders are the classic spam trick; with this rule on, a local address
    // is believed only from the site's own relay hosts.
    const bool from_relay_host =
        config.GetInt("smtpd/relay/flag") == 1 &&
        MatchIPList(client.ip, config.GetString("_smtpd_relay_ipaddress"), true) != 0;
    if (!from_relay_host) return false;
  }

  auto user = CUser::Open(store, sender);
  if (!user) return true;
  return (user->get_Flags() & kUserLocalSenderNeedsAuth) == 0;
}

PolicyReply CheckMail(std::string_view argument, const SmtpClient& client, SmtpEnvelope& envelope,
                      PolicyEnv& env) {
  const CConfig& config = env.config;
  const std::string address = CleanAddress(argument);

  if (!client.authenticated && DbWhiteListConfigured(config)) {
    switch (env.checks.CheckDbWhiteList(address)) {
      case DbWhiteList::kConnectionFailed:
        return Refuse(mail_reply::kDbConnectionFailed, true);
      case DbWhiteList::kNotListed:
        return Refuse(mail_reply::kDbNotListed, true);
      case DbWhiteList::kNotConfigured:
      case DbWhiteList::kListed:
        break;
    }
  }
  if (config.GetInt("smtpd/sslrequired") >= 1 && !client.tls_active) return Refuse(mail_reply::kTlsRequired);
  // The null sender (bounces, RFC 5321 section 4.5.5) is needed for delivery reports;
  // some sites still turn it off because spam hides behind it.
  if (address.empty() && config.GetInt("smtpd/nullfrom") == 0) return Refuse(mail_reply::kSyntax);
  if (!client.authenticated && config.GetInt("traffic/enabled") > 0 &&
      env.checks.TrafficOverLimitByAddress(client.ip, 0, 0))
    return Refuse(mail_reply::kTraffic);
  if (client.sender_must_be_auth_user && !EqualsIgnoreCase(address, client.auth_user))
    return Refuse(mail_reply::kNotAuthUser);
  if (!address.empty()) {
    if (!IsValidAddress(address)) return Refuse(mail_reply::kSyntax);
    if (!LocalSenderAllowed(address, client, env)) return Refuse(mail_reply::kLocalSender);
  }
  if (client.messages_queued >= config.GetInt("smtpd/message/maxcount"))
    return Refuse(mail_reply::kTooManyMessages, true);

  envelope.sender = address;
  envelope.sender_parameters = AddressParameters(argument);
  envelope.notes += "sender=" + address + ";\r\n\t";
  envelope.mail_given = true;
  return PolicyReply{"250 " + address + " ok\r\n"};
}

}  // namespace fm
