/*
 * Tests CMail, a read view of one stored message file. A stored message begins with an
 * "X-Mime-Parser" line from BuildStoredMessage, which carries the message length and a five-digit
 * decimal flags field. CMail reads the header and fields and takes the UID from the digits after
 * the last dot of the file name. It derives the internal date from the name or from the Received
 * and Date headers, and patches the five flag digits in place through put_Flags. OpenForFlags
 * reads only the first field and keeps its descriptor for the write, and one test checks that it
 * agrees with a full Open. The part list gives attachment names with their offsets in the file.
 */
#include "store/mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "mime/mail_dates.h"
#include "mime/mime_structure.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// The Received header folds onto a tab line, and its time after the ';' is later than the Date
// header. Tests use that difference to tell which source a date came from. Without
// BuildStoredMessage this message has no flags field.
const std::string kPlain =
    "Received: from mx.example.org\r\n"
    "\tby mail.example.com; Mon, 7 Dec 2026 01:37:22 +0000\r\n"
    "Date: Sun, 6 Dec 2026 23:00:00 +0000\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    "body text\r\n";

// Three parts: a text body, a named PDF carrying an id and a location, and a PNG without a name.
// Only the last two appear in the part list.
const std::string kWithAttachment =
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "see attached\r\n"
    "--b\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-ID: <r1@example.com>\r\n"
    "Content-Location: http://example.com/r.pdf\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--b\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "iVBO\r\n"
    "--b--\r\n";

class MailTest : public ::testing::Test {
 protected:
  // Writes the file into the temporary folder and returns its full path.
  std::string Store(const std::string& name, const std::string& content) {
    folder_.Write(name, content);
    return folder_ / name;
  }
  test::TempFolder folder_;
};

TEST_F(MailTest, StoredMessageStartsWithItsLine) {
  std::string stored = BuildStoredMessage(kPlain, 0);
  // The added line records "0:" followed by the byte length of the original message, and flags 0
  // as the five digits "00000".
  std::string line = "X-Mime-Parser: 0:" + std::to_string(kPlain.size()) + " ;alternative=\"0\";flags=\"00000\";\r\n";
  EXPECT_EQ(stored, line + kPlain);
}

TEST_F(MailTest, ReadsHeaderAndFields) {
  std::string stored = BuildStoredMessage(kPlain, 3);
  auto mail = CMail::Open(Store("0202612070137220001.42", stored));
  ASSERT_NE(mail, nullptr);
  // The header runs through the blank line, including its "\r\n\r\n", and so also includes the
  // added line. get_Field matches names without regard to case and gives an empty string for an
  // absent field. get_Size counts the whole stored file.
  EXPECT_EQ(mail->get_Header(), stored.substr(0, stored.find("\r\n\r\n") + 4));
  EXPECT_EQ(mail->get_Field("subject"), "Hello");
  EXPECT_EQ(mail->get_Field("Missing"), "");
  EXPECT_EQ(mail->get_Name(), "0202612070137220001.42");
  EXPECT_EQ(mail->get_Path(), folder_ / "0202612070137220001.42");
  EXPECT_EQ(mail->get_Size(), stored.size());
  EXPECT_EQ(mail->get_UID(), 42u);
  EXPECT_EQ(mail->get_Flags(), 3);
}

TEST_F(MailTest, UidNeedsANumberAfterTheLastDot) {
  // Only digits after the last dot count. "12a" has a non-digit and "99999999999" does not fit in
  // 32 bits, so both give 0, as a name without a dot does.
  EXPECT_EQ(CMail::Open(Store("a.b.7", kPlain))->get_UID(), 7u);
  EXPECT_EQ(CMail::Open(Store("nodot", kPlain))->get_UID(), 0u);
  EXPECT_EQ(CMail::Open(Store("x.12a", kPlain))->get_UID(), 0u);
  EXPECT_EQ(CMail::Open(Store("x.99999999999", kPlain))->get_UID(), 0u);
}

TEST_F(MailTest, MissingFileGivesNothing) {
  EXPECT_EQ(CMail::Open(folder_ / "absent"), nullptr);
  // A path that names a folder instead of a file also gives null.
  EXPECT_EQ(CMail::Open(folder_.path()), nullptr);
}

TEST_F(MailTest, HeaderWithoutEndIsTheWholeFile) {
  // With no blank line the header is the whole file, and with no "X-Mime-Parser" line the flags
  // are -1.
  auto mail = CMail::Open(Store("m.1", "Subject: cut"));
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->get_Header(), "Subject: cut");
  EXPECT_EQ(mail->get_Flags(), -1);
}

TEST_F(MailTest, InternalDateFromTheNameIsLocalTime) {
  auto mail = CMail::Open(Store("0202603150845300007.5", BuildStoredMessage(kPlain, 0)));
  // The 14 digits after the name's leading "0" are read as year, month, day, hour, minute and
  // second in local time. tm_mon counts from 0, and tm_isdst of -1 lets mktime decide daylight
  // saving.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 15;
  local.tm_hour = 8;
  local.tm_min = 45;
  local.tm_sec = 30;
  local.tm_isdst = -1;
  EXPECT_EQ(mail->get_InternalDate(), static_cast<std::int64_t>(std::mktime(&local)));
}

TEST_F(MailTest, InternalDateFromReceivedThenDate) {
  std::int64_t received = 0, date = 0;
  ASSERT_TRUE(ParseDate("Mon, 7 Dec 2026 01:37:22 +0000", received));
  ASSERT_TRUE(ParseDate("Sun, 6 Dec 2026 23:00:00 +0000", date));
  // A name that does not start with "0" gives no date, so the Received time is used.
  // get_SentDate(true) returns the Date header here, and get_SentDate(false) returns the Received
  // time.
  auto mail = CMail::Open(Store("1abc.5", BuildStoredMessage(kPlain, 0)));
  EXPECT_EQ(mail->get_InternalDate(), received);
  EXPECT_EQ(mail->get_SentDate(true), date);
  EXPECT_EQ(mail->get_SentDate(false), received);

  auto dated = CMail::Open(Store("m.6", "Date: Sun, 6 Dec 2026 23:00:00 +0000\r\n\r\nx"));
  EXPECT_EQ(dated->get_InternalDate(), date);
  // A name starting with "0" but without 14 digits falls back to the header.
  auto bad_name = CMail::Open(Store("0x.7", "Date: Sun, 6 Dec 2026 23:00:00 +0000\r\n\r\nx"));
  EXPECT_EQ(bad_name->get_InternalDate(), date);
  // Without a usable name, Received or Date, the internal date is 0.
  auto undated = CMail::Open(Store("m.8", "Subject: x\r\n\r\n"));
  EXPECT_EQ(undated->get_InternalDate(), 0);
}

TEST_F(MailTest, PutFlagsPatchesExactlyFiveBytes) {
  std::string stored = BuildStoredMessage(kPlain, 0);
  std::string path = Store("m.1", stored);
  auto mail = CMail::Open(path);
  // 0x01 | 0x08 is 9, written in place as "00009". The file keeps its size, only those five bytes
  // change, and the in-memory header shows the new digits as well.
  ASSERT_TRUE(mail->put_Flags(0x01 | 0x08));
  EXPECT_EQ(mail->get_Flags(), 9);
  std::string after = folder_.Read("m.1");
  ASSERT_EQ(after.size(), stored.size());
  std::size_t digits = stored.find("00000");
  EXPECT_EQ(after.substr(digits, 5), "00009");
  EXPECT_EQ(after.substr(0, digits), stored.substr(0, digits));
  EXPECT_EQ(after.substr(digits + 5), stored.substr(digits + 5));
  EXPECT_EQ(mail->get_Header().substr(digits, 5), "00009");
  EXPECT_EQ(CMail::Open(path)->get_Flags(), 9);
}

TEST_F(MailTest, PutFlagsRefusesWithoutAUsableField) {
  // Three files without a usable field: no added line at all, a flags field with three digits and
  // no closing quote, and the line placed after another header. Each reads -1, and put_Flags
  // refuses and leaves the file as it was.
  for (std::string content : {kPlain, std::string("X-Mime-Parser: 0:5 ;alternative=\"0\";flags=\"000\r\n\r\nx"),
                              std::string("Subject: y\r\nX-Mime-Parser: 0:1 ;alternative=\"0\";flags=\"00000\";\r\n\r\n")}) {
    std::string path = Store("m.2", content);
    auto mail = CMail::Open(path);
    EXPECT_EQ(mail->get_Flags(), -1);
    EXPECT_FALSE(mail->put_Flags(1));
    EXPECT_EQ(folder_.Read("m.2"), content);
  }
  auto mail = CMail::Open(Store("m.3", BuildStoredMessage(kPlain, 0)));
  // Values outside 0 to 99999 do not fit five decimal digits and are refused, even on a file with
  // a valid field.
  EXPECT_FALSE(mail->put_Flags(-1));
  EXPECT_FALSE(mail->put_Flags(100000));
}

// A flag change reads only the first field; it must find the same flags as a full read,
// wherever the field ends (within the first read, beyond it, at the end of the file).
TEST_F(MailTest, OpenForFlagsAgreesWithOpen) {
  // The first field folds onto a 1500-byte tab line, so its flags lie well past the first read.
  // The digits are decimal, so "00040" reads as 40.
  const std::string folded = "X-Mime-Parser: 0:1 ;alternative=\"0\";\r\n\t" + std::string(1500, 'p') +
                             ";flags=\"00040\";\r\nSubject: s\r\n\r\nbody\r\n";
  // The first line is 1021 bytes, so its CRLF and the folding tab fill bytes 1021 to 1023 and the
  // continuation starts at offset 1024.
  const std::string at_boundary = "X-Mime-Parser: 0:1 ;flags=\"00002\";" + std::string(1024 - 37, 'q') + "\r\n" +
                                  "\tmore\r\nSubject: s\r\n\r\nbody\r\n";
  // The file ends inside the field, with no line break at all.
  const std::string no_break = "X-Mime-Parser: 0:1 ;alternative=\"0\";flags=\"00008\";";
  const std::string many_parts = BuildStoredMessage(kWithAttachment, 0x21);
  const std::pair<std::string, int> cases[] = {{BuildStoredMessage(kPlain, 1), 1}, {folded, 40}, {at_boundary, 2},
                                               {no_break, 8}, {many_parts, 0x21}, {kPlain, -1}};
  for (const auto& [content, flags] : cases) {
    SCOPED_TRACE(content.substr(0, 60));
    const std::string path = Store("f.1", content);
    auto mail = CMail::OpenForFlags(path);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->get_Flags(), flags);
    EXPECT_EQ(CMail::Open(path)->get_Flags(), flags);
    EXPECT_EQ(mail->get_Size(), content.size());
    // The -1 case has nowhere to write, so it stops after the reads.
    if (mail->get_Flags() < 0) continue;
    // The descriptor kept open takes the write.
    ASSERT_TRUE(mail->put_Flags(0x48));
    EXPECT_EQ(CMail::Open(path)->get_Flags(), 0x48);
    // The patch changes the file in place without changing its length.
    EXPECT_EQ(folder_.Read("f.1").size(), content.size());
  }
  EXPECT_EQ(CMail::OpenForFlags(folder_ / "missing.eml"), nullptr);
}

TEST_F(MailTest, PartListNamesAttachmentsWithFileOffsets) {
  std::string stored = BuildStoredMessage(kWithAttachment, 0);
  auto mail = CMail::Open(Store("m.1", stored));
  std::size_t pdf = stored.find("Content-Type: application/pdf");
  std::size_t png = stored.find("Content-Type: image/png");
  std::size_t png_end = stored.find("--b--");
  std::size_t pdf_end = stored.find("--b\r\nContent-Type: image/png");
  // Each listed part gives pos as the offset of its Content-Type line in the stored file and a
  // length up to the next boundary line. contentid and location are empty when their headers are
  // missing, and each entry ends with CRLF. The unnamed PNG gets the generated name ATT00003.png.
  std::string expected = "report.pdf;pos=" + std::to_string(pdf) + "," + std::to_string(pdf_end - pdf) +
                         ";contentid=<r1@example.com>;contenttype=application/pdf;"
                         "contentlocation=http://example.com/r.pdf\r\n"
                         "ATT00003.png;pos=" + std::to_string(png) + "," + std::to_string(png_end - png) +
                         ";contentid=;contenttype=image/png;contentlocation=\r\n";
  EXPECT_EQ(mail->get_PartList(), expected);
}

TEST_F(MailTest, PartListOfAPlainMessageIsEmpty) {
  EXPECT_EQ(CMail::Open(Store("m.1", BuildStoredMessage(kPlain, 0)))->get_PartList(), "");
}

TEST_F(MailTest, PartListWithoutStoredLineParsesTheFile) {
  // Without the added line the file itself is parsed, so offsets count from the start of the raw
  // message.
  auto mail = CMail::Open(Store("m.1", kWithAttachment));
  std::string list = mail->get_PartList();
  std::size_t pdf = kWithAttachment.find("Content-Type: application/pdf");
  EXPECT_EQ(list.rfind("report.pdf;pos=" + std::to_string(pdf) + ",", 0), 0u) << list;
}

}  // namespace
}  // namespace fm
