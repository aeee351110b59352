#include "imap4/imap_command_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

using Result = ImapCommandReader::Result;

// What a reader yields for `input`, fed whole or one byte at a time: every result other
// than kNeedMore, with the command's arguments ("L:" for literals) after each kCommand. A
// kContinue is answered as the server would, by reading on.
std::vector<std::string> Outcomes(const std::string& input, bool bytewise) {
  ImapCommandReader reader;
  std::vector<std::string> out;
  bool taking = false;  // bytewise: the literal of APPEND is taken piece by piece as it arrives
  auto drain = [&] {
    for (;;) {
      const Result result = reader.Next();
      if (result == Result::kNeedMore) return;
      if (result == Result::kCommand) {
        std::string text = "CMD " + reader.command().tag + " " + reader.command().verb;
        for (const ImapArgument& argument : reader.command().arguments)
          text += " [" + std::string(argument.literal ? "L:" : "") + argument.text + "]";
        out.push_back(text);
      } else if (result == Result::kContinue) {
        out.push_back("+");
      } else if (result == Result::kAppendLiteral) {
        out.push_back("APPEND " + std::to_string(reader.LiteralSize()));
        if (bytewise) {
          taking = true;
          return;
        }
        out.push_back("BYTES " + reader.TakeLiteral());
      } else {
        out.push_back(result == Result::kTooLong ? "TOOLONG" : "TOOLARGE");
        if (result == Result::kTooLong) return;
        reader.Abandon();
      }
    }
  };
  if (!bytewise) {
    reader.Append(input);
    drain();
    return out;
  }
  for (char c : input) {
    reader.Append(std::string(1, c));
    if (taking) {
      const std::string piece = reader.TakeLiteral();
      if (!piece.empty()) out.push_back("PIECE " + piece);
      if (reader.LiteralRemaining() > 0) continue;
      taking = false;
    }
    drain();
  }
  return out;
}

TEST(ImapCommandReaderTest, CommandsLiteralsAndAppend) {
  struct Case {
    const char* input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a1 noop\r\n", {"CMD a1 NOOP"}},
      {"a1 LOGIN \"us er\" pass\r\na2 LOGOUT\r\n", {"CMD a1 LOGIN [\"us er\"] [pass]", "CMD a2 LOGOUT"}},
      {"a1 LOGIN {4}\r\nu\"s \r\n", {"+", "CMD a1 LOGIN [L:u\"s ]"}},
      {"a1 LOGIN {2}\r\nab {3+}\r\ncde\r\n", {"+", "CMD a1 LOGIN [L:ab] [L:cde]"}},
      {"a1 LOGIN {0}\r\n {1}\r\nx\r\n", {"+", "+", "CMD a1 LOGIN [L:] [L:x]"}},
      {"bare\n", {"CMD bare "}},
      {"\r\n", {"CMD  "}},
      {"a1 LOGIN {65537}\r\na2 NOOP\r\n", {"TOOLARGE", "CMD a2 NOOP"}},
      {"a1 LOGIN {3+}\r\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcomes(c.input, false), c.expected) << c.input;
    EXPECT_EQ(Outcomes(c.input, true), c.expected) << c.input << " (bytewise)";
  }
}

TEST(ImapCommandReaderTest, AppendLiteralIsHandedOverNotGathered) {
  EXPECT_EQ(Outcomes("a1 APPEND Inbox (\\Seen) {5}\r\nhello\r\na2 NOOP\r\n", false),
            (std::vector<std::string>{"APPEND 5", "BYTES hello", "CMD a1 APPEND [Inbox] [(\\Seen)] [{5}]",
                                      "CMD a2 NOOP"}));
  const auto bytewise = Outcomes("a1 APPEND Inbox {3}\r\nabc\r\n", true);
  EXPECT_EQ(bytewise, (std::vector<std::string>{"APPEND 3", "PIECE a", "PIECE b", "PIECE c",
                                                "CMD a1 APPEND [Inbox] [{3}]"}));
  // The mailbox itself sent as a literal is gathered like any other.
  EXPECT_EQ(Outcomes("a1 APPEND {5}\r\nInbox {2}\r\nhi\r\n", false),
            (std::vector<std::string>{"+", "APPEND 2", "BYTES hi", "CMD a1 APPEND [L:Inbox] [{2}]"}));
}

TEST(ImapCommandReaderTest, RefusedAppendSkipsWhatTheClientSentAnyway) {
  ImapCommandReader reader;
  reader.Append("a1 APPEND Inbox {5+}\r\nhel");
  ASSERT_EQ(reader.Next(), Result::kAppendLiteral);
  reader.Abandon();
  EXPECT_EQ(reader.Next(), Result::kNeedMore);
  reader.Append("lo\r\na2 NOOP\r\n");
  ASSERT_EQ(reader.Next(), Result::kCommand);
  EXPECT_EQ(reader.command().tag, "a2");

  // A client that waits for "+" sends nothing of a refused literal.
  reader.Append("a3 APPEND Inbox {5}\r\na4 NOOP\r\n");
  ASSERT_EQ(reader.Next(), Result::kAppendLiteral);
  reader.Abandon();
  ASSERT_EQ(reader.Next(), Result::kCommand);
  EXPECT_EQ(reader.command().tag, "a4");
}

TEST(ImapCommandReaderTest, OverlongLinesAndLiteralFloods) {
  ImapCommandReader reader;
  reader.Append(std::string(kMaxImapLine, 'x'));
  EXPECT_EQ(reader.Next(), Result::kTooLong);

  ImapCommandReader short_lines;
  short_lines.Append(std::string(kMaxImapLine - 1, 'x'));
  EXPECT_EQ(short_lines.Next(), Result::kNeedMore);
  short_lines.Append("\r\n");
  EXPECT_EQ(short_lines.Next(), Result::kCommand);

  std::string many = "a1 LOGIN";
  for (std::size_t i = 0; i <= kMaxImapLiterals; ++i) many += " {1+}\r\nx";
  many += "\r\n";
  std::vector<std::string> outcomes = Outcomes(many, false);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), "TOOLONG");

  // A literal of 4 GB inside a command is refused without waiting for its bytes.
  EXPECT_EQ(Outcomes("a1 LOGIN {4294967296}\r\n", false), std::vector<std::string>{"TOOLARGE"});
}

}  // namespace
}  // namespace fm
