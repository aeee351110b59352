/*
 * Checks DotStuffer, which turns a stored message into its transmission form. It doubles leading
 * dots, turns a bare LF or a trailing CR into CR LF, adds a missing final line break, and lets
 * Finish append the closing dot line. Each case runs twice, once in a single Add and once one byte
 * per Add. Any state kept between calls, such as being at a line start or just after a CR, must
 * therefore give the same output.
 */
#include "net/dot_stuffing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

struct StuffingCase {
  const char* name;
  std::string message;
  std::string wire;
};

// What goes on the wire for a message as it is stored, fed whole and one byte at a time.
TEST(DotStuffer, WritesTheTransmissionForm) {
  // The bare-CR case can only be settled at Finish, because until then an LF could still follow.
  const std::vector<StuffingCase> cases = {
      {"plain", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"leading dots", ".a\r\n..b\r\nc.\r\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
      {"a lone dot line", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"first byte a dot", ".", "..\r\n.\r\n"},
      {"no final line break", "a\r\nlast", "a\r\nlast\r\n.\r\n"},
      {"ends in a bare CR", "a\r", "a\r\n.\r\n"},
      {"bare LF becomes CR LF", "a\n.b\nc", "a\r\n..b\r\nc\r\n.\r\n"},
      {"empty message", "", ".\r\n"},
      {"header and empty body", "Subject: x\r\n\r\n", "Subject: x\r\n\r\n.\r\n"},
      {"CR inside a line stays", "a\rb\r\n", "a\rb\r\n.\r\n"},
  };
  for (const StuffingCase& c : cases) {
    std::string whole;
    DotStuffer at_once;
    at_once.Add(c.message, whole);
    at_once.Finish(whole);
    EXPECT_EQ(whole, c.wire) << c.name;

    std::string pieces;
    DotStuffer bytewise;
    for (char byte : c.message) bytewise.Add(std::string_view(&byte, 1), pieces);
    bytewise.Finish(pieces);
    EXPECT_EQ(pieces, c.wire) << c.name << " (byte by byte)";
  }
}

}  // namespace
}  // namespace fm
