/*
 * Checks the framing of the administration protocol. FrameReader buffers the bytes it is fed and
 * cuts them into frames, each a code plus a body length. BodyReader and BodyWriter read and write
 * the fields inside a frame body. Each test calls Feed first and then calls Next again and again,
 * comparing each answer in turn. The tables show which codes and lengths are refused, and that a
 * refused frame's body is still skipped so the frame behind it can be read.
 */
#include "admin/rocd_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fm::rocd {
namespace {

// Code then body length, four bytes each; every case puts this header in front of its body.
std::string Header(std::uint32_t code, std::uint32_t length) {
  std::string out;
  AppendU32(out, code);
  AppendU32(out, length);
  return out;
}

struct FrameCase {
  const char* name;
  std::string input;
  std::vector<FrameReader::Result> results;  // the answers of successive Next calls
};

TEST(FrameReaderTest, CutsFramesAndRefusesBadOnes) {
  const std::vector<FrameCase> cases = {
      {"empty", "", {FrameReader::Result::kNeedMore}},
      {"short header", std::string("\0\0\0\x09\0\0\0", 7), {FrameReader::Result::kNeedMore}},
      {"noop without body", Header(9, 0), {FrameReader::Result::kFrame, FrameReader::Result::kNeedMore}},
      {"truncated body", Header(9, 5) + "abc", {FrameReader::Result::kNeedMore}},
      {"code 1", Header(1, 2) + "xy" + Header(9, 0),
       {FrameReader::Result::kRefused, FrameReader::Result::kFrame, FrameReader::Result::kNeedMore}},
      {"code 111", Header(111, 0), {FrameReader::Result::kRefused, FrameReader::Result::kNeedMore}},
      {"code 0", Header(0, 0), {FrameReader::Result::kRefused}},
      {"code 2 and 110 pass", Header(2, 0) + Header(110, 1) + "z",
       {FrameReader::Result::kFrame, FrameReader::Result::kFrame, FrameReader::Result::kNeedMore}},
      {"length 2^31", Header(9, 0x80000000u), {FrameReader::Result::kTooLong}},
      {"one past the buffer", Header(9, kMaxBody + 1), {FrameReader::Result::kTooLong}},
  };
  // A fresh reader per case keeps bytes from one case out of the next. In the code 1 case, the two
  // body bytes of the refused frame are dropped and the noop behind it is still cut.
  for (const auto& c : cases) {
    FrameReader reader;
    ASSERT_TRUE(reader.Feed(c.input)) << c.name;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      Frame frame;
      EXPECT_EQ(reader.Next(frame), c.results[i]) << c.name << " step " << i;
    }
  }
}

TEST(FrameReaderTest, AssemblesFramesFedOneByteAtATime) {
  // 28 bytes in all: 8, then 8 + 3, then 8 + 1. The code 55 frame completes only on the 19th byte,
  // so until then Next must answer kNeedMore without losing the bytes it holds.
  const std::string stream = Header(9, 0) + Header(55, 3) + "abc" + Header(3, 1) + "q";
  FrameReader reader;
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  for (char byte : stream) {
    ASSERT_TRUE(reader.Feed(std::string_view(&byte, 1)));
    Frame frame;
    while (reader.Next(frame) == FrameReader::Result::kFrame) seen.emplace_back(frame.code, frame.body);
  }
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {{9, ""}, {55, "abc"}, {3, "q"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(FrameReaderTest, NeverHoldsMoreThanTheReceiveBuffer) {
  FrameReader reader;
  const std::string largest = Header(81, kMaxBody) + std::string(kMaxBody, 'x');
  // kReceiveBuffer is therefore the 8-byte header plus kMaxBody, the largest frame that passes the
  // length check.
  ASSERT_EQ(largest.size(), kReceiveBuffer);
  EXPECT_TRUE(reader.Feed(largest));
  EXPECT_EQ(reader.Room(), 0u);
  // With Room at zero, a further byte is refused rather than stored. Taking the frame out frees
  // the whole buffer again.
  EXPECT_FALSE(reader.Feed("y"));
  Frame frame;
  ASSERT_EQ(reader.Next(frame), FrameReader::Result::kFrame);
  EXPECT_EQ(frame.body.size(), kMaxBody);
  EXPECT_EQ(reader.Room(), kReceiveBuffer);
}

TEST(BodyReaderTest, ReadsFieldsStrictly) {
  BodyWriter writer;
  writer.Number(7).Fixed(8, "abc").Text("hello");
  const std::string body = writer.Data();
  // Number takes 4 bytes, Fixed(8) pads "abc" to 8, and Text writes a 4-byte length and then its
  // bytes: 4 + 8 + 4 + 5 = 21.
  ASSERT_EQ(body.size(), 4u + 8u + 4u + 5u);

  std::uint32_t n = 0;
  std::string fixed;
  std::string text;
  BodyReader reader(body);
  reader.Number(n).Fixed(8, fixed).Text(text);
  EXPECT_TRUE(reader.Complete());
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(fixed, "abc");
  EXPECT_EQ(text, "hello");

  // Each malformed body read as number, fixed(8), text.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"short number", std::string("\0\0\x07", 3)},
      {"text longer than the body", std::string(4, '\0') + std::string("ab\0\0\0\0\0\0", 8) + std::string("\0\0\0\x09", 4) + "abc"},
      {"huge text length", std::string(4, '\0') + std::string(8, '\0') + std::string("\xff\xff\xff\xff", 4) + "abc"},
      {"unterminated fixed text", std::string(4, '\0') + "abcdefgh" + std::string(4, '\0')},
  };
  for (const auto& [name, bytes] : bad) {
    BodyReader r(bytes);
    // The fixed case fails because eight text bytes leave no room for the terminating NUL. In
    // every case the failure must still show in Ok after the chained reads.
    r.Number(n).Fixed(8, fixed).Text(text);
    EXPECT_FALSE(r.Ok()) << name;
  }
  const std::string longer = body + "!";
  BodyReader extra(longer);
  extra.Number(n).Fixed(8, fixed).Text(text);
  // Ok only reports that each read succeeded. Complete also requires the body to be used up, so
  // one trailing byte makes it false.
  EXPECT_TRUE(extra.Ok());
  EXPECT_FALSE(extra.Complete()) << "bytes left over make a body malformed";
}

}  // namespace
}  // namespace fm::rocd
