/*
 * Checks three things: the administration command table, the gate that decides what each login
 * level may send, and the login request's layout and password cipher. FindCommand looks a command
 * up by its code. PassesGate decides from the identity, the command and, for some commands, the
 * body whether the command is served at all. Permitted then decides whether a command that passed
 * may act.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_login.h"

namespace fm::rocd {
namespace {

TEST(RocdCommandTableTest, EveryCommandIsAnOddRequestCodeFoundByItsCode) {
  int found = 0;
  // The scan runs a little past the codes the frame reader accepts (2 to 110). It shows that every
  // command in the table has an odd code from 3 to 109.
  for (std::uint32_t code = 0; code <= 120; ++code) {
    const Command* command = FindCommand(code);
    if (command == nullptr) continue;
    ++found;
    EXPECT_EQ(command->code, code);
    EXPECT_EQ(code % 2, 1u) << code;
    EXPECT_GE(code, 3u);
    EXPECT_LE(code, 109u);
  }
  EXPECT_GT(found, 40);
  // Codes 3, 5, 7, 9 and 107 carry kAnyone access. Code 67 is odd and in range, yet has no
  // command.
  for (std::uint32_t code : {3u, 5u, 7u, 9u, 107u}) EXPECT_EQ(FindCommand(code)->access, Access::kAnyone) << code;
  EXPECT_EQ(FindCommand(67), nullptr);
}

struct GateCase {
  const char* name;
  Identity identity;
  std::uint32_t code;
  std::string body;
  bool passes;
  bool permitted;
};

std::string TextBody(const std::string& value) { return BodyWriter().Text(value).Take(); }

TEST(RocdGateTest, LoginLevelsDecideWhatIsServed) {
  // nobody is a default Identity, the state before any login. The others differ in level, and the
  // admin and the user also have a domain.
  const Identity nobody;
  const Identity system{"system", "", kLevelSystem, true, ""};
  const Identity admin{"ann", "example.test", kLevelDomainAdmin, true, ""};
  const Identity user{"bob", "example.test", kLevelUser, true, ""};
  const Identity pub{"", "", kLevelPublic, true, ""};
  // At the public level the body decides: command 91 asking for webmail/sessiontimeout passes the
  // gate, but asking for security/password_level it does not, while a user may read that key. A
  // command that passes can still be denied by Permitted, as 19 is for the domain admin and 93 and
  // 77 are for the user.
  const GateCase cases[] = {
      {"noop before login", nobody, 9, "", true, true},
      {"login before login", nobody, 3, "", true, true},
      {"version before login", nobody, 107, "", true, true},
      {"domains before login", nobody, 11, "", false, false},
      {"text command before login", nobody, 109, "", false, false},
      {"public text command", pub, 109, "cmd: duindex\r\n", true, true},
      {"public value", pub, 91, TextBody("webmail/sessiontimeout"), true, true},
      {"public password level", pub, 91, TextBody("security/password_level"), false, true},
      {"public domains", pub, 11, "", false, false},
      {"public settings", pub, 93, "", false, false},
      {"user reads the password level", user, 91, TextBody("security/password_level"), true, true},
      {"user lists domains (refused inside)", user, 11, "", true, true},
      {"user writes settings", user, 93, "", true, false},
      {"domain admin removes a domain", admin, 19, "", true, false},
      {"system removes a domain", system, 19, "", true, true},
      {"system lists sessions", system, 77, "", true, true},
      {"user lists sessions", user, 77, "", true, false},
  };
  for (const GateCase& c : cases) {
    const Command* command = FindCommand(c.code);
    ASSERT_NE(command, nullptr) << c.name;
    EXPECT_EQ(PassesGate(c.identity, *command, c.body), c.passes) << c.name;
    // Permitted is asked only for commands that passed the gate, so the permitted field of a
    // refused case is never checked.
    if (c.passes) {
      EXPECT_EQ(Permitted(c.identity, *command), c.permitted) << c.name;
    }
  }
}

TEST(RocdLoginTest, LoginBodyLayoutAndPasswordCipher) {
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  const auto cipher = EncipherLoginPassword("Secret-1", challenge);
  EXPECT_EQ(DecipherLoginPassword(cipher, challenge), "Secret-1");
  // Deciphering with a different challenge must not give the password back, so the challenge takes
  // part in the cipher.
  EXPECT_NE(DecipherLoginPassword(cipher, "fedcba9876543210fedcba9876543210"), "Secret-1");

  BodyWriter body;
  // The IP field sits at 136 to 172: 98 bytes for the account, 32 for the enciphered password, 2
  // zero bytes and 4 for the session flag. Then 4 bytes for the login type and 64 more end the
  // body at 240.
  body.Fixed(98, "alice@example.test").Bytes(std::string(cipher.begin(), cipher.end())).Bytes(std::string(2, '\0'));
  body.Number(1).Fixed(36, "192.0.2.10").Number(kLoginTypeAccount).Fixed(64, "");
  ASSERT_EQ(body.Data().size(), kLoginBodySize);
  LoginRequest request;
  ASSERT_TRUE(DecodeLoginRequest(body.Data(), request));
  EXPECT_EQ(request.account, "alice@example.test");
  EXPECT_EQ(request.want_session, 1u);
  EXPECT_EQ(request.client_ip, "192.0.2.10");
  EXPECT_EQ(request.password, cipher);

  std::string unterminated = body.Data();
  std::fill(unterminated.begin() + 136, unterminated.begin() + 172, 'x');
  EXPECT_FALSE(DecodeLoginRequest(unterminated, request)) << "IP field without its NUL";
  // A body one byte short (239) or one byte long is refused, so decoding requires exactly
  // kLoginBodySize bytes.
  EXPECT_FALSE(DecodeLoginRequest(body.Data().substr(0, 239), request));
  EXPECT_FALSE(DecodeLoginRequest(body.Data() + "x", request));

  const std::string a = NewChallenge();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, NewChallenge());
}

}  // namespace
}  // namespace fm::rocd
