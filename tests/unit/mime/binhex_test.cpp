/*
 * Tests BinHexName, which reads the file name from the header of BinHex data in a text. The data
 * starts at a ":" at the start of a line. The name must be complete and between 1 and 63 bytes
 * long, or no name is returned; data cut after the name still yields it. Decoding stops once the
 * name is read, so the size of the rest does not matter.
 */
#include "mime/binhex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fm {
namespace {

// name is empty when no name may be found.
struct BinHexCase {
  std::string what;
  std::string text;
  std::optional<std::string> name;
};

// The valid texts were written by the macutils `binhex -d` tool.
const std::string kBanner = "(This file must be converted; you knew that already.)\n\n";
const std::string kDocument =
    ":$'4[Bh9YC@jd,Q9iC3\"849K868&$33#3\"4!!!!!!YaY0@L\"QB@YP)(\"bEfGbB@d\n+'fS!!!:\n";

TEST(BinHexNameTest, Table) {
  const std::string long_name(63, 'n');
  // A 63-byte name is accepted while lengths 0, 64 and 255 give nothing, and a ":" later in a line
  // does not start the data.
  const std::vector<BinHexCase> cases = {
      {"plain", kBanner + kDocument, "document.exe"},
      {"line ends CR LF, no banner", ":$'4[Bh9YC@jd,Q9i\r\nC3\"849K868&$33#3\"4!!!!!!:\r\n", "document.exe"},
      {"a run in the name", kBanner + ":%(U3$#jPH'8!9%9B9%e\"3d%!N!8\"!!!!!1M(H2qI!!!:\n",
       "zzzzzzzzzzzz.exe"},
      {"escaped marker bytes", kBanner + ":#''3!*!!BLjcBh)!9%9B9%e\"3d%!N!8\"!!!!!%B6H2qI!!!:\n",
       "a\x90\x90\x62.scr"},
      {"longest name, packed as a run", kBanner + ":2fk32`\"849K868&$33#3\"3%!!!!!NUCirjm!!!:\n", long_name},
      {"data cut after the name", ":$'4[Bh9YC@jd,Q9iC3\"8", "document.exe"},
      {"cut inside the name", ":$'4[Bh9YC@jd", std::nullopt},
      {"colon not at a line start", "text :$'4[Bh9YC@jd,Q9iC3\"849K868&$33#3\"4!!!!!!:\n", std::nullopt},
      {"no data line", kBanner, std::nullopt},
      {"empty data", "::\n", std::nullopt},
      {"name length 0", ":!!!!!!!!:\n", std::nullopt},
      {"name length 64", ":3!" + std::string(100, '!') + ":\n", std::nullopt},
      {"name length 255", ":rq" + std::string(400, '!') + ":\n", std::nullopt},
      {"a character outside the alphabet ends the data", ":$'4[Bh9Y~C@jd,Q9iC3\"849K868&$33#3\"4!!!!!!:\n",
       std::nullopt},
  };
  for (const BinHexCase& c : cases) EXPECT_EQ(BinHexName(c.text), c.name) << c.what;
}

TEST(BinHexNameTest, ReadsOnlyTheHeaderOfALargeFile) {
  // 13 MB of data after the header: decoding stops once the name is read.
  std::string text = kBanner + kDocument.substr(0, kDocument.size() - 6);
  // 200000 lines of 64 characters and a newline come to 13,000,000 bytes.
  for (int i = 0; i < 200000; ++i)
    text += "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n";
  // The closing colon only comes after all of the filler.
  text += ":\n";
  EXPECT_EQ(BinHexName(text), "document.exe");
}

}  // namespace
}  // namespace fm
