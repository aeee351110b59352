/*
 * Checks that Pop3Transfer streams a stored message as a POP3 multi-line reply: a line starting
 * with a dot gets one more dot, a line break is added when the file ends without one, and the
 * reply closes with a lone dot line. Reply opens the file, then calls Next until Done and joins
 * the pieces, so every case goes through the piecewise path.
 */
#include "pop3/pop3_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"

namespace fm {
namespace {

// The whole reply Pop3Transfer gives for a file holding `stored`.
std::string Reply(const std::string& stored, long long top_lines) {
  test::TempFolder home;
  home.Write("m.eml", stored);
  Pop3Transfer transfer;
  EXPECT_TRUE(transfer.Open(home / "m.eml", top_lines));
  std::string reply, piece;
  while (!transfer.Done()) {
    EXPECT_TRUE(transfer.Next(piece));
    reply += piece;
  }
  return reply;
}

TEST(Pop3TransferTest, DotsAreDoubledAndTheEndLineFollows) {
  struct Case {
    const char* stored;
    // -1 sends the whole message; any other value sends the header, the blank line and at most
    // that many body lines.
    long long top;
    const char* reply;
  } cases[] = {
      {"Subject: a\r\n\r\n.one\r\n..two\r\n.\r\nend\r\n", -1, "Subject: a\r\n\r\n..one\r\n...two\r\n..\r\nend\r\n.\r\n"},
      {"Subject: a\r\n\r\nno final line break", -1, "Subject: a\r\n\r\nno final line break\r\n.\r\n"},
      {"Subject: a\r\n\r\nl1\r\n.l2\r\nl3\r\n", 2, "Subject: a\r\n\r\nl1\r\n..l2\r\n.\r\n"},
      {"Subject: a\r\n\r\nl1\r\n", 0, "Subject: a\r\n\r\n.\r\n"},
      {"Subject: a\r\n\r\nl1\r\n", 10, "Subject: a\r\n\r\nl1\r\n.\r\n"},
      {"Subject: only a header\r\n", 3, "Subject: only a header\r\n.\r\n"},
      {"X-Mime-Parser: 0:10 ;alternative=\"0\";flags=\"00000\";\r\nS: x\r\n\r\nb\r\n", 0,
       "X-Mime-Parser: 0:10 ;alternative=\"0\";flags=\"00001\";\r\nS: x\r\n\r\n.\r\n"},
      {"X-Mime-Parser: 0:10 ;alternative=\"0\";flags=\"00000\";\r\n\r\nb\r\n", -1,
       "X-Mime-Parser: 0:10 ;alternative=\"0\";flags=\"00000\";\r\n\r\nb\r\n.\r\n"},
      {"", -1, ".\r\n"},
  };
  // A header-only message ends with the lone dot whatever the count; when the body is cut (top 0)
  // the last flag digit of an X-Mime-Parser header becomes 1, while a full send keeps it; an empty
  // file gives only the end line.
  for (const Case& c : cases) EXPECT_EQ(Reply(c.stored, c.top), c.reply) << c.stored << " top " << c.top;
}

TEST(Pop3TransferTest, LinesSplitAcrossBlocksAreStuffedOnce) {
  std::string body;
  // With 20000 dot lines, lines fall across the blocks Next reads, and each must still get exactly
  // one added dot.
  for (int i = 0; i < 20000; ++i) body += ".line " + std::to_string(i) + "\r\n";
  const std::string reply = Reply("Subject: big\r\n\r\n" + body, -1);
  std::string expected = "Subject: big\r\n\r\n";
  for (int i = 0; i < 20000; ++i) expected += "..line " + std::to_string(i) + "\r\n";
  EXPECT_TRUE(reply == expected + ".\r\n");
}

TEST(Pop3TransferTest, MissingFileCannotBeOpened) {
  Pop3Transfer transfer;
  // Open reports failure for a path that does not exist.
  EXPECT_FALSE(transfer.Open("/nonexistent/m.eml", -1));
}

}  // namespace
}  // namespace fm
