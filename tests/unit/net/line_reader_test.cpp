/*
 * Tests CommandLineReader, which gathers appended bytes into CR LF terminated command lines under
 * a length limit, and SplitCommandLine, which separates a line into verb and argument. ReadAll
 * feeds pieces in order, drains every complete line after each piece, and stops at the first
 * kTooLong. Yielded lines keep their CR LF, and an unfinished tail stays inside the reader.
 */
#include "net/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// The SMTP limit; any other behaves the same.
constexpr std::size_t kLimit = 1025;

// Every line the reader yields for `pieces` appended one after the other, and whether it
// ended with a line that was too long.
std::pair<std::vector<std::string>, bool> ReadAll(const std::vector<std::string>& pieces) {
  CommandLineReader reader(kLimit);
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    reader.Append(piece);
    std::string line;
    for (;;) {
      // kNeedMore means the buffered bytes hold no complete line yet, so the next piece must be
      // appended before asking again.
      const auto result = reader.NextLine(line);
      if (result == CommandLineReader::Result::kTooLong) return {lines, true};
      if (result == CommandLineReader::Result::kNeedMore) break;
      lines.push_back(line);
    }
  }
  return {lines, false};
}

TEST(CommandLineReaderTest, LinesSurviveAnySplit) {
  const std::vector<std::string> expected = {"EHLO a\r\n", "MAIL FROM:<x@y.z>\r\n", "RCPT TO:<q@r.s>\r\n"};
  // The trailing "DA" is an unfinished line and must never be yielded, however the input is split.
  const std::string all = expected[0] + expected[1] + expected[2] + "DA";
  // Piece sizes run from one byte up to the whole text, so every split point is tried, including
  // one between CR and LF.
  for (std::size_t piece = 1; piece <= all.size(); ++piece) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < all.size(); at += piece) pieces.push_back(all.substr(at, piece));
    EXPECT_EQ(ReadAll(pieces).first, expected) << "pieces of " << piece;
  }
}

TEST(CommandLineReaderTest, LongLinesEndTheSession) {
  // 1024 bytes followed by CR LF are accepted, even when the CR and the LF come in separate
  // pieces. A 1025th byte with no line end is already too long, and a longer line is refused even
  // when its CR LF arrives in the same packet.
  const std::string longest(kLimit - 1, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool too_long;
  } cases[] = {
      {"1024 bytes then CR LF", {longest, "\r\n"}, false},
      {"1024 bytes and CR, LF later", {longest + "\r", "\n"}, false},
      {"1025 bytes without CR LF", {longest + "a"}, true},
      {"1500 bytes with CR LF in one packet", {std::string(1500, 'a') + "\r\n"}, true},
      {"1500 bytes in small pieces", {std::string(700, 'a'), std::string(800, 'a'), "\r\n"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.pieces).second, c.too_long) << c.what;
}

TEST(CommandLineReaderTest, SplitsVerbAndArgument) {
  struct Case {
    const char* line;
    const char* verb;
    const char* argument;
  } cases[] = {
      {"EHLO client.example\r\n", "EHLO", "client.example"},
      {"ehlo\r\n", "ehlo", ""},
      {"MAIL FROM:<a@b.c>  \t\r\n", "MAIL", "FROM:<a@b.c>"},
      {"AUTH LOGIN dXNlcg==\r\n", "AUTH", "LOGIN dXNlcg=="},
      {"\r\n", "", ""},
      {" NOOP\r\n", "", "NOOP"},
  };
  // Trailing blanks and tabs are cut from the argument while inner spaces stay. A leading space
  // gives an empty verb, with the rest of the line as the argument.
  for (const Case& c : cases) {
    const CommandLine command = SplitCommandLine(c.line);
    EXPECT_EQ(command.verb, c.verb) << c.line;
    EXPECT_EQ(command.argument, c.argument) << c.line;
  }
}

}  // namespace
}  // namespace fm
