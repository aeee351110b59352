/*
 * Tests CheckSmtpLogin against a real store built by StoreFixture, holding one domain with a few
 * users and an alias. Each attempt carries the user, the response and a fixed client IP into the
 * check, together with the config, security manager, event log and event sink. Every refusal gives
 * the client one generic 500 reply, while the specific reason goes to the auth-error journal.
 * Failures build up in the security manager across the calls of one test, and some tests change
 * config values between calls.
 */
#include "smtp/smtp_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/event_log.h"
#include "core/journal_kinds.h"
#include "core/service_events.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "security/security_manager.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/user_collection.h"
#include "unit/store/store_fixture.h"

namespace fm {
namespace {

// Counts login events and checks that each one is reported for the "smtp" service; the tests
// compare the counts with the number of attempts.
struct CountingEvents : IServiceEvents {
  int succeeded = 0;
  int failed = 0;
  void LoginSucceeded(std::string_view, std::string_view, std::string_view service) override {
    EXPECT_EQ(service, "smtp");
    ++succeeded;
  }
  void LoginFailed(std::string_view, std::string_view, std::string_view service) override {
    EXPECT_EQ(service, "smtp");
    ++failed;
  }
};

// The members are initialized in declaration order, so config_ exists before log_ and security_
// are built from it. Each test gets a fresh fixture, so lockout counts and config changes start
// clean.
class SmtpAuthTest : public ::testing::Test, public test::StoreFixture {
 protected:
  SmtpAuthTest()
      : config_(home() / "prog", CConfig::LoadMode::kLoadOnly),
        log_(config_, std::chrono::hours(1)),
        security_(config_),
        domains_(store()) {
    CDomain* domain = domains_.Add("example.test", 0, 0, 0, 1, 0, "", 0);
    CUserCollection& users = domain->get_Users();
    users.Add("alice", "Alice", "A", "Wonder1and", 1, 0, 0, 0);
    // "off" differs from alice only in its fifth argument, and it is refused with the same reason
    // as a wrong password.
    users.Add("off", "Off", "O", "Wonder1and", 0, 0, 0, 0);
    // "nosmtp" differs from alice only in its last argument, and the refusal test expects it to
    // get "smtp access denied".
    users.Add("nosmtp", "No", "S", "Wonder1and", 1, 0, 0, 0x8);
    // "weak" has a password that is accepted until security/smtp_deny_unsafe is switched on.
    users.Add("weak", "Weak", "W", "weak123", 1, 0, 0, 0);
    // "team" is an alias that points at alice, so it has no login of its own.
    users.AddAlias("team", "alice@example.test", 1, 0);
  }

  // Builds an attempt with the default mechanism from one fixed client IP, so every failed call
  // here also counts against that IP.
  AuthResult Login(std::string user, std::string password) {
    AuthAttempt attempt;
    attempt.user = std::move(user);
    attempt.response = std::move(password);
    attempt.client_ip = "192.0.2.7";
    return CheckSmtpLogin(attempt, LoginServices{config_, store(), security_, log_, events_});
  }
  // Returns the whole auth-error journal. Earlier entries stay in it, so each row's search can
  // only prove that the reason appears somewhere.
  std::string AuthErrors() const { return log_.GetJournal(static_cast<int>(JournalKind::enAuthError)); }

  CConfig config_;
  CEventLog log_;
  CSecurityManager security_;
  CountingEvents events_;
  CDomainCollection domains_;
};

TEST_F(SmtpAuthTest, RefusalsAndTheirReasons) {
  struct Case {
    const char* user;
    const char* password;
    const char* reason;
  } cases[] = {
      {"alice@example.test", "wrong", "password error or domain/user disabled"},
      {"nobody@example.test", "Wonder1and", "invalid user name"},
      {"alice+tag@example.test", "Wonder1and", "invalid user name"},
      {"team@example.test", "Wonder1and", "user alias can't login"},
      {"off@example.test", "Wonder1and", "password error or domain/user disabled"},
      {"nosmtp@example.test", "Wonder1and", "smtp access denied"},
      {"", "x", "invalid user name"},
  };
  for (const Case& c : cases) {
    const AuthResult result = Login(c.user, c.password);
    EXPECT_FALSE(result.ok) << c.user;
    EXPECT_EQ(result.reply, "500 failed authentication\r\n") << c.user;
    // The reason shows up only in the journal; the reply is the same constant for every row.
    EXPECT_NE(AuthErrors().find(c.reason), std::string::npos) << c.user << ": " << c.reason;
  }
  // One LoginFailed event per refused row, whatever the reason.
  EXPECT_EQ(events_.failed, static_cast<int>(std::size(cases)));
  EXPECT_EQ(events_.succeeded, 0);
}

TEST_F(SmtpAuthTest, LoginAndCramMd5) {
  const AuthResult login = Login("alice@example.test", "Wonder1and");
  EXPECT_TRUE(login.ok);
  EXPECT_EQ(login.reply, "235 ok\r\n");
  // The reply carries the user as the full address that was given.
  EXPECT_EQ(login.user, "alice@example.test");

  AuthAttempt cram;
  cram.mechanism = AuthMechanism::kCramMd5;
  cram.challenge = CramMd5Challenge();
  ASSERT_TRUE(cram.challenge.starts_with("<") && cram.challenge.ends_with(">"));
  // Two consecutive calls must give different challenges.
  EXPECT_NE(cram.challenge, CramMd5Challenge()) << "challenges never repeat";
  // The response is the user, a blank, and the hex HMAC-MD5 of the challenge keyed with the
  // password; upper-case hex is accepted.
  cram.response = "alice@example.test " +
                  platform::HexUpper(platform::HmacMd5("Wonder1and", cram.challenge));  // any case
  cram.client_ip = "192.0.2.7";
  EXPECT_TRUE(CheckSmtpLogin(cram, LoginServices{config_, store(), security_, log_, events_}).ok);
  // A response with no digest part is refused.
  cram.response = "alice@example.test";
  EXPECT_FALSE(CheckSmtpLogin(cram, LoginServices{config_, store(), security_, log_, events_}).ok);
  // Only the LOGIN attempt and the good CRAM-MD5 attempt count as successes.
  EXPECT_EQ(events_.succeeded, 2);
}

TEST_F(SmtpAuthTest, DefaultDomainAndUnsafePasswords) {
  // A bare user name fails until domains/default names the domain to look it up in.
  EXPECT_FALSE(Login("alice", "Wonder1and").ok) << "no default domain";
  config_.SetString("domains/default", "example.test", false);
  EXPECT_TRUE(Login("alice", "Wonder1and").ok);

  EXPECT_TRUE(Login("weak@example.test", "weak123").ok);
  // The same weak password is accepted until this setting is on. After that it is refused with its
  // own reply instead of the generic one.
  config_.SetInt("security/smtp_deny_unsafe", 1, false);
  EXPECT_EQ(Login("weak@example.test", "weak123").reply,
            "500 your password is not safe, please change your password in web mail at first\r\n");
}

TEST_F(SmtpAuthTest, LockoutAnswersBeforeThePassword) {
  // Five wrong passwords lock the account. The correct password then gets the lockout reply, so
  // the lockout is checked before the password.
  for (int i = 0; i < 5; ++i) Login("alice@example.test", "wrong");
  EXPECT_EQ(Login("alice@example.test", "Wonder1and").reply,
            "500 too many failed authentication, your account can not logon in 15 minutes\r\n");
  // Every attempt shares Login's client IP. After five more failures from it, alice2, which has no
  // failures of its own, gets the IP lockout reply.
  for (int i = 0; i < 5; ++i) Login("other@example.test", "wrong");
  EXPECT_EQ(Login("alice2@example.test", "x").reply,
            "500 too many failed authentication, your IP can not logon in 15 minutes\r\n");
}

}  // namespace
}  // namespace fm
