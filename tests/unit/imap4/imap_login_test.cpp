/*
 * Checks CheckImapLogin against a store holding one domain with three users and an alias. It
 * covers each refusal reason, the default domain, CRAM-MD5 and the two lockouts. Members are built
 * in declaration order: the log and the security manager take config_, and domains_ takes the
 * fixture's store. Login sends every attempt through the same services, so failures recorded by
 * one call are seen by later ones.
 */
#include "imap4/imap_login.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/event_log.h"
#include "core/service_events.h"
#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "security/security_manager.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/user.h"
#include "store/user_collection.h"
#include "unit/store/store_fixture.h"

namespace fm {
namespace {

struct NoEvents : IServiceEvents {};

class ImapLoginTest : public ::testing::Test, public test::StoreFixture {
 protected:
  ImapLoginTest()
      : config_(home() / "prog", CConfig::LoadMode::kLoadOnly),
        log_(config_, std::chrono::hours(1)),
        security_(config_),
        domains_(store()) {
    CUserCollection& users = domains_.Add("example.test", 0, 0, 0, 1, 0, "", 0)->get_Users();
    users.Add("alice", "Alice", "A", "Wonder1and", 1, 0, 0, 0);
    // Differs from alice only in the fifth argument, and is refused as disabled.
    users.Add("off", "Off", "O", "Wonder1and", 0, 0, 0, 0);
    // Differs from alice only in the last argument, and is refused IMAP access.
    users.Add("noimap", "No", "I", "Wonder1and", 1, 0, 0, 0x80);
    // An alias of alice; logging in by its address is refused even with alice's password.
    users.AddAlias("team", "alice@example.test", 1, 0);
  }

  ImapLogin Login(std::string user, std::string secret, ImapLoginKind kind = ImapLoginKind::kLogin,
                  std::string challenge = "") {
    // Every attempt claims the same client address, which the address lockout relies on.
    ImapLoginAttempt attempt{kind, std::move(user), std::move(secret), std::move(challenge), "192.0.2.9"};
    return CheckImapLogin(attempt, LoginServices{config_, store(), security_, log_, events_});
  }

  CConfig config_;
  CEventLog log_;
  CSecurityManager security_;
  NoEvents events_;
  CDomainCollection domains_;
};

TEST_F(ImapLoginTest, RefusalsTellTheReason) {
  struct Case {
    const char* user;
    const char* password;
    const char* reason;
  } cases[] = {
      {"alice@example.test", "wonder1and", "invalid password"},  // passwords are case-sensitive
      {"nobody@example.test", "Wonder1and", "invalid user name"},
      {"alice+tag@example.test", "Wonder1and", "invalid user name"},
      {"team@example.test", "Wonder1and", "alias can't login"},
      {"off@example.test", "Wonder1and", "domain/user disabled"},
      {"noimap@example.test", "Wonder1and", "imap4 access denied"},
      {"", "x", "invalid user name"},
      {"alice", "Wonder1and", "invalid user name"},  // no default domain set
  };
  for (const Case& c : cases) {
    const ImapLogin login = Login(c.user, c.password);
    EXPECT_FALSE(login.ok) << c.user;
    EXPECT_EQ(login.reason, c.reason) << c.user;
  }
}

TEST_F(ImapLoginTest, LoginCramMd5AndTheDefaultDomain) {
  EXPECT_TRUE(Login("alice@example.test", "Wonder1and").ok);
  // With a default domain set, a bare name gains it, and the result carries the full address.
  config_.SetString("domains/default", "example.test", false);
  const ImapLogin bare = Login("alice", "Wonder1and");
  EXPECT_TRUE(bare.ok);
  EXPECT_EQ(bare.name, "alice@example.test");

  // Each challenge is angle-bracketed, lower-case and new. The digest is the upper-case hex
  // HMAC-MD5 of the challenge keyed by the password. It passes only with the challenge it was made
  // for.
  const std::string challenge = ImapCramChallenge();
  ASSERT_TRUE(challenge.starts_with("<") && challenge.ends_with(">"));
  EXPECT_EQ(challenge, ToLowerAscii(challenge));
  EXPECT_NE(challenge, ImapCramChallenge());
  const std::string digest = platform::HexUpper(platform::HmacMd5("Wonder1and", challenge));
  EXPECT_TRUE(Login("alice@example.test", digest, ImapLoginKind::kCramMd5, challenge).ok);
  EXPECT_FALSE(Login("alice@example.test", digest, ImapLoginKind::kCramMd5, ImapCramChallenge()).ok);
  EXPECT_FALSE(Login("alice@example.test", "", ImapLoginKind::kCramMd5, challenge).ok);
}

TEST_F(ImapLoginTest, LockoutComesBeforeThePassword) {
  // Five wrong passwords lock the account, so the right password is then refused with the lockout
  // reason.
  for (int i = 0; i < 5; ++i) Login("alice@example.test", "wrong");
  EXPECT_EQ(Login("alice@example.test", "Wonder1and").reason,
            "too many failed logon, your account can not logon in 15 minutes");
  // Addresses are blocked by the failures other services record.
  for (int i = 0; i < CSecurityManager::kAddressBlockThreshold; ++i)
    security_.RecordAddressFailure("someone@example.test", "192.0.2.9");
  // alice2 does not exist, yet the reason given is the address block rather than an invalid user
  // name.
  EXPECT_EQ(Login("alice2@example.test", "x").reason,
            "too many failed logon, your IP can not logon in 15 minutes");
}

}  // namespace
}  // namespace fm
