/*
 * Tests EncodeMimeTree and DecodeMimeTree, which turn a MimePart tree into bytes and back.
 * Decoding also receives the size of the message the tree describes and checks the record against
 * it. A round trip must reproduce identical bytes, header fields, body ranges and line counts.
 * Truncated, padded, inconsistent, out-of-range or overly deep records must be refused.
 */
#include "mime/mime_tree_record.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/mime_structure.h"
#include "mime/mime_tree.h"

namespace fm {
namespace {

// A forward whose message/rfc822 part carries a complete message, which becomes that part's child.
const std::string kForward =
    "From: a@b\r\nSubject: Fwd\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n"
    "--x\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
    "--x\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@d\r\nSubject: inner\r\n\r\ninner text\r\n"
    "--x--\r\n";

std::string Encoded(const MimePart& tree) {
  std::string bytes;
  EncodeMimeTree(tree, bytes);
  return bytes;
}

TEST(MimeTreeRecordTest, ATreeComesBackAsItWas) {
  const MimePart tree = ParseMimeTree(kForward);
  MimePart back;
  // Re-encoding the decoded tree and comparing bytes checks every node at once.
  ASSERT_TRUE(DecodeMimeTree(Encoded(tree), kForward.size(), back));
  EXPECT_EQ(Encoded(back), Encoded(tree));
  ASSERT_EQ(back.children.size(), 2u);
  // The encapsulated message's fields end with its blank line, and its body range excludes the
  // line break before "--x--".
  const MimePart& inner = back.children[1].children.at(0);
  EXPECT_EQ(inner.fields, "From: c@d\r\nSubject: inner\r\n\r\n");
  EXPECT_EQ(kForward.substr(inner.body_offset, inner.body_length), "inner text");
  EXPECT_EQ(back.children[0].lines, 1u);
}

TEST(MimeTreeRecordTest, DamagedBytesAreRefused) {
  const std::string good = Encoded(ParseMimeTree(kForward));
  // A record whose child count promises more nodes than its bytes hold.
  std::string longer_count = good;
  longer_count[good.size() - 4] = 9;  // the last node claims nine children
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t size;
  } cases[] = {
      {"empty", "", kForward.size()},
      {"cut", good.substr(0, good.size() - 1), kForward.size()},
      {"a byte too many", good + "x", kForward.size()},
      {"ranges past a shorter message", good, kForward.size() - 1},
      {"children that are not there", longer_count, kForward.size()},
      {"all ones", std::string(200, '\xff'), kForward.size()},
  };
  for (const auto& c : cases) {
    MimePart out;
    EXPECT_FALSE(DecodeMimeTree(c.bytes, c.size, out)) << c.name;
  }
}

TEST(MimeTreeRecordTest, NestingBeyondTheParserLimitIsRefused) {
  MimePart root;
  MimePart* node = &root;
  // The chain reaches kMaxMimeDepth + 2 levels below the root. All its ranges are zero, so a
  // message size of 0 fits, and only the depth can cause the refusal.
  for (int depth = 0; depth <= kMaxMimeDepth + 1; ++depth) {
    node->children.emplace_back();
    node = &node->children.back();
  }
  MimePart out;
  EXPECT_FALSE(DecodeMimeTree(Encoded(root), 0, out));
}

}  // namespace
}  // namespace fm
