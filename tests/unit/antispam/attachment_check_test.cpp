/*
 * Checks the blocked-attachment search. FindBlockedAttachment parses a message and lists
 * attachment names, including names inside zip, uuencoded, base64, MIME and BinHex containers. It
 * returns a name with a blocked extension, or nothing, and reports names inside containers as
 * container:entry. The size argument decides whether archives are opened at all.
 * AttachmentCheckApplies decides beforehand, from the sender, recipients and settings, whether the
 * check runs. The bounds tests show listing stops at kMaxAttachmentsListed names.
 */
#include "antispam/attachment_check.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "antispam/message_attachments.h"
#include "core/config.h"
#include "platform/zip_names.h"
#include "mime/mime_codecs.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

// A real zip archive holding empty files with these names, made by libzip.
std::string MakeZip(const std::string& path, const std::vector<std::string>& names, bool encrypt = false) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const std::string& name : names) {
    // Every entry gets the same 10 bytes from a static buffer; with 0 as the last argument, libzip
    // does not free that buffer. Encrypted entries use AES-256 with a fixed password, which leaves
    // their names readable.
    zip_source_t* source = zip_source_buffer(archive, "MZ payload", 10, 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (encrypt) zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
  }
  EXPECT_EQ(zip_close(archive), 0);
  // The archive is read back only after zip_close, because libzip writes the file on close.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each part opens with boundary b, names the file in Content-Type, and carries a body already in
// the given transfer encoding.
std::string Part(const std::string& name, const std::string& body, const std::string& encoding = "base64") {
  return "--b\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body + "\r\n";
}

std::string Message(const std::vector<std::string>& parts) {
  std::string text = "From: a@x.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                     "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  for (const std::string& part : parts) text += part;
  return text + "--b--\r\n";
}

class AttachmentCheckTest : public ::testing::Test {
 protected:
  std::optional<std::string> Blocked(const std::string& message) {
    // The real message length is passed as the size, well under the limit for opening archives.
    return FindBlockedAttachment(config_, message, message.size());
  }
  std::string Zip(const std::vector<std::string>& names, bool encrypt = false) {
    // Every call writes over the same a.zip in the temp folder and returns it base64-encoded,
    // ready for a base64 part.
    return EncodeBase64(MakeZip(home_.path() + "/a.zip", names, encrypt));
  }

  TempFolder home_;
  CConfig config_{home_.path(), CConfig::LoadMode::kLoadOnly};
};

TEST_F(AttachmentCheckTest, NamesAgainstTheBlockedExtensions) {
  struct Case {
    std::string name;
    std::optional<std::string> blocked;
  };
  // Extensions match ignoring case, and a trailing character or a space after the dot still
  // counts. An encoded-word name is decoded first and reported decoded. A 255-character name gets
  // the fixed too-long text instead of a name.
  const std::vector<Case> cases = {
      {"notes.txt", std::nullopt},
      {"invoice.pdf.exe", "invoice.pdf.exe"},
      {"INVOICE.PDF.EXE", "INVOICE.PDF.EXE"},
      {"run.ExE+", "run.ExE+"},
      {"hidden. exe", "hidden. exe"},
      {"no-extension", std::nullopt},
      {"script.js", "script.js"},
      {"=?utf-8?B?w6R4LnNjcg==?=", "\xc3\xa4x.scr"},
      {std::string(254, 'a'), std::nullopt},
      {std::string(255, 'a'), "too lange attachment file name"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Blocked(Message({Part(c.name, "aGVsbG8=")})), c.blocked) << c.name;
}

TEST_F(AttachmentCheckTest, NoVirusNamesLetTheWholeMessageThrough) {
  const std::string message = Message({Part("safe.doc", "aGk="), Part("bad.exe", "aGk=")});
  EXPECT_EQ(Blocked(message), "bad.exe");
  // One name matching the novirus patterns lets the message through, even with a blocked name
  // beside it.
  config_.SetString("avd/novirus", "*.doc;other", false);
  EXPECT_EQ(Blocked(message), std::nullopt);
}

TEST_F(AttachmentCheckTest, LooksInsideArchivesAndEncodedContainers) {
  struct Case {
    std::string part;
    std::optional<std::string> blocked;
  };
  const std::string uu = "begin 644 readme.exe\r\n#84)#\r\n`\r\nend\r\n";
  // Written by the macutils binhex tool from a file named "document.exe", and one named
  // "zzzzzzzzzzzz.txt" (its name packed as a run).
  const std::string hqx =
      "(This file must be converted; you knew that already.)\r\n\r\n"
      ":$'4[Bh9YC@jd,Q9iC3\"849K868&$33#3\"4!!!!!!YaY0@L\"QB@YP)(\"bEfGbB@d\r\n+'fS!!!:\r\n";
  const std::string harmless_hqx = ":%(U3$#jdH(3!9%9B9%e\"3d%!N!8\"!!!!!'DjH2qI!!!:\r\n";
  // The a.b64 part is base64 of a base64 zip, so that container is decoded once more before the
  // zip is read. Inside an archive, .js names pass, and an encrypted zip still shows its names. A
  // damaged zip, or text that is not BinHex, is ignored rather than blocked.
  const std::vector<Case> cases = {
      {Part("a.zip", Zip({"document.exe"})), "a.zip:document.exe"},
      {Part("a.zip", Zip({"photos/run.scr"})), "a.zip:photos/run.scr"},
      {Part("a.zip", Zip({"tool.js"})), std::nullopt},   // scripts are blocked only outside archives
      {Part("a.zip", Zip({"x.exe "})), "a.zip:x.exe "},  // "*.exe?"
      {Part("locked.zip", Zip({"file.exe"}, true)), "locked.zip:file.exe"},
      {Part("a.zip", Zip({"notes.txt", "pic.jpg"})), std::nullopt},
      {Part("broken.zip", "bm90IGEgemlw"), std::nullopt},
      {Part("a.uue", uu, "7bit"), "a.uue:readme.exe"},
      {Part("a.b64", EncodeBase64(Zip({"album.exe"}))), "a.b64:album.exe"},
      {Part("a.mim", "Content-Type: application/x; name=\"run.pif\"\r\n\r\nxx\r\n", "7bit"), "a.mim:run.pif"},
      {Part("mac.hqx", hqx, "7bit"), "mac.hqx:document.exe"},
      {Part("MAC.BHX", EncodeBase64(hqx)), "MAC.BHX:document.exe"},
      {Part("mac.hqx", harmless_hqx, "7bit"), std::nullopt},
      {Part("mac.hqx", "not binhex at all", "7bit"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Blocked(Message({c.part})), c.blocked) << c.part.substr(0, 60);
}

TEST_F(AttachmentCheckTest, LargeMessagesSkipOnlyTheArchiveInspection) {
  const std::string message = Message({Part("a.zip", Zip({"document.exe"}))});
  // 5120 KiB (5,242,880 bytes) is the largest size at which archives are opened; one byte more
  // skips them. The plain name of an exe part is still checked at 6 MiB.
  EXPECT_EQ(FindBlockedAttachment(config_, message, 5120 * 1024), "a.zip:document.exe");
  EXPECT_EQ(FindBlockedAttachment(config_, message, 5120 * 1024 + 1), std::nullopt);
  const std::string plain = Message({Part("x.exe", "aGk=")});
  EXPECT_EQ(FindBlockedAttachment(config_, plain, 6 * 1024 * 1024), "x.exe");
}

TEST_F(AttachmentCheckTest, OldStyleUuencodedBodiesCount) {
  const std::string message = "From: a@x.test\r\nSubject: s\r\n\r\nsee attached\r\nbegin 0644 setup.com\r\n`\r\nend\r\n";
  // A body without MIME structure still yields the name from its begin line.
  EXPECT_EQ(Blocked(message), "setup.com");
}

TEST_F(AttachmentCheckTest, WhoIsChecked) {
  const std::vector<std::string> local = {"a@local.test", "b@local.test"};
  std::vector<std::string> many(11, "c@off.test");
  AttachmentFacts facts{false, "s@sender.test", &local, 100};
  EXPECT_TRUE(AttachmentCheckApplies(config_, facts));
  // Disabled domains are patterns separated by CRLF. When every recipient is covered, the check
  // does not apply.
  config_.SetString("_avd_disableddomains", "off.test\r\nlocal.*", false);
  EXPECT_FALSE(AttachmentCheckApplies(config_, facts));
  const std::vector<std::string> mixed = {"a@local.test", "x@other.test"};
  facts.recipients = &mixed;
  // One uncovered recipient is enough to keep the check on.
  EXPECT_TRUE(AttachmentCheckApplies(config_, facts));
  many.push_back("x@other.test");  // more than 10 covered before the uncovered one
  facts.recipients = &many;
  EXPECT_FALSE(AttachmentCheckApplies(config_, facts));

  // Authentication alone does not exempt a sender. avd/trustauthuser does, and so does a sender
  // matching _avd_trustedfrom or avd/enabled set to 0.
  facts.recipients = &mixed;
  facts.authenticated = true;
  EXPECT_TRUE(AttachmentCheckApplies(config_, facts));
  config_.SetInt("avd/trustauthuser", 1, false);
  EXPECT_FALSE(AttachmentCheckApplies(config_, facts));
  facts.authenticated = false;
  config_.SetString("_avd_trustedfrom", "*@sender.test", false);
  EXPECT_FALSE(AttachmentCheckApplies(config_, facts));
  config_.SetString("_avd_trustedfrom", "", false);
  config_.SetInt("avd/enabled", 0, false);
  EXPECT_FALSE(AttachmentCheckApplies(config_, facts));
}

TEST_F(AttachmentCheckTest, HugeArchivesAndNamesStayBounded) {
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back(std::to_string(i).append(".txt"));
  names.push_back("document.exe");  // beyond the names that are read
  const std::string archive = MakeZip(home_.path() + "/big.zip", names);
  // ListZipNames stops at kMaxAttachmentsListed names, so document.exe, the 100,001st entry, is
  // never seen and the message passes.
  EXPECT_EQ(platform::ListZipNames(archive, kMaxAttachmentsListed)->size(), kMaxAttachmentsListed);
  EXPECT_EQ(Blocked(Message({Part("big.zip", EncodeBase64(archive))})), std::nullopt);
  const std::string long_name = std::string(10000, 'n').append(".txt");
  EXPECT_EQ(Blocked(Message({Part(long_name, "aGk=")})), "too lange attachment file name");
  // Half an archive cannot be listed and gives nullopt.
  EXPECT_EQ(platform::ListZipNames(archive.substr(0, archive.size() / 2), 10), std::nullopt);
}

TEST(AttachmentListTest, BoundedOnHostileInput) {
  std::string many_links = "From: a\r\n\r\n";
  for (int i = 0; i < 20000; ++i) many_links += "begin 644 f" + std::to_string(i) + ".txt\r\n";
  // 20,000 begin lines are cut to kMaxAttachmentsListed entries.
  EXPECT_EQ(ListAttachments(many_links).size(), kMaxAttachmentsListed);
  // None of the three malformed begin lines yields a name: one has a two-digit mode, one has no
  // name, and one has a five-digit mode.
  EXPECT_TRUE(UuencodeNames("begin 64 x\r\nbegin 644\r\nbegin 99999 y\r\n", 10).empty());
}

}  // namespace
}  // namespace fm
