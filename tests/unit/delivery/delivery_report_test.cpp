/*
 * Checks the parts a delivery report is built from. These are template filling, splitting a remote
 * failure text, and reading NOTIFY and ENVID from the envelope header. They also cover the
 * delivery-status field blocks, the report's own header lines and message id, and the original
 * header as shown in a report.
 */
#include "delivery/delivery_report.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "delivery/dsn_fields.h"

namespace fm {
namespace {

TEST(DeliveryReportTest, TemplateFillIsOnePassOverTheTemplate) {
  // The fields are recipients, detail, report detail and original header. The header's Subject is
  // folded and itself contains variable names.
  ReportFill fill{"<r@x>", "D", "R", "Subject: {$detail} and\r\n {$header:subject}\r\nFrom: a@b\r\n\r\n"};
  struct Case {
    const char* text;
    bool everywhere;
    const char* filled;
  };
  // {$rcpts} and {$origninal_message} fill only their first occurrence unless original_everywhere
  // is set, while header lookups fill each one. An unknown or unclosed variable stays as written;
  // "{${$rcpts}}" shows scanning resumes inside it.
  const Case cases[] = {
      {"{$rcpts}|{$rcpts}|{$detail}|{$report_detail}", false, "<r@x>|{$rcpts}|D|R"},
      // Header values come in unfolded and are not searched for variables again.
      {"[{$header:subject}][{$header:SUBJECT}][{$header:none}]", false,
       "[{$detail} and {$header:subject}][{$detail} and {$header:subject}][]"},
      {"{$header:from}{$detail}", false, "a@bD"},
      {"{$origninal_message}|{$origninal_message}", false,
       "Subject: {$detail} and\r\n {$header:subject}\r\nFrom: a@b\r\n\r\n|{$origninal_message}"},
      {"{$unknown} {${$rcpts}} {$detail", false, "{$unknown} {$<r@x>} {$detail"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    fill.original_everywhere = c.everywhere;
    EXPECT_EQ(FillReportTemplate(c.text, fill), c.filled) << c.text;
  }
  fill.original_everywhere = true;
  EXPECT_EQ(FillReportTemplate("{$origninal_message}{$origninal_message}", fill),
            fill.original_header + fill.original_header);
}

TEST(DeliveryReportTest, FailureTextLosesTheRemoteServerPart) {
  struct Case {
    const char* text;
    const char* mta;
    const char* reason;
  };
  // Only a leading MTA="..." closed by a quote and a semicolon is split off. The reason is the
  // rest with leading blanks and the trailing CRLF removed. Otherwise the whole text is the
  // reason.
  const Case cases[] = {
      {"MTA=\"mx1.remote.test\";550 5.1.1 no such user\r\n", "mx1.remote.test", "550 5.1.1 no such user"},
      {"MTA=\"mx1:2525\"; No MX record, A record used; 554 no", "mx1:2525",
       "No MX record, A record used; 554 no"},
      {"no such user 1.2", "", "no such user 1.2"},
      {"MTA=\"unterminated;550 x", "", "MTA=\"unterminated;550 x"},
      {"MTA=\"host\" 550 no semicolon", "", "MTA=\"host\" 550 no semicolon"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const FailureText split = SplitFailureText(c.text);
    EXPECT_EQ(split.remote_mta, c.mta) << c.text;
    EXPECT_EQ(split.reason, c.reason) << c.text;
  }
}

TEST(DeliveryReportTest, NotifyAndEnvidFromTheEnvelope) {
  const std::string header =
      "X-FMS-NOTIFY: ann@x.test.evil; NOTIFY=SUCCESS\r\n"
      "X-FMS-NOTIFY: Ann@X.test; ORCPT=rfc822;ann@x.test notify=failure,Delay\r\n"
      "X-FMS-NOTIFY: bob@x.test; ORCPT=rfc822;bob@x.test\r\n"
      "X-FMS-ENVID: RET=HDRS ENVID=a+2Bb+0D+0Ac+ZZ+4 SIZE=10\r\n\r\n";
  EXPECT_EQ(NotifyOf(header, "ann@x.test"), "FAILURE,DELAY");
  EXPECT_EQ(NotifyOf(header, "bob@x.test"), std::nullopt);  // parameters, but no NOTIFY
  EXPECT_EQ(NotifyOf(header, "carl@x.test"), std::nullopt);
  // "+2B" decodes to '+' and the CR LF pair is dropped. Bad or cut-short escapes such as "+ZZ" and
  // "+4" stay literal.
  EXPECT_EQ(EnvelopeIdOf(header), "a+bc+ZZ+4");  // CR and LF never reach a header line
  EXPECT_EQ(EnvelopeIdOf("X-FMS-ENVID: RET=FULL\r\n\r\n"), "");
  // Parameter names match without case and are separated by blanks, tabs or line ends. An empty
  // ENVID gives "", while a bare name or a longer name gives no value.
  EXPECT_EQ(EsmtpParameter("  A=1\tenvid=\r\nB=2", "ENVID"), "");
  EXPECT_EQ(EsmtpParameter("ENVIDX=1 ENVID", "ENVID"), std::nullopt);
}

TEST(DeliveryReportTest, StatusFieldsAlwaysHaveAMessagePart) {
  // A given remote MTA fills Reporting-MTA and the folded failure text is unfolded. An empty
  // envelope id leaves its line out, while an empty message id still prints its line.
  EXPECT_EQ(
      FailureStatusFields({"r@x", "550 no\r\n such", "mx.remote"}, "", "<id>", "here.test"),
      "Reporting-MTA: dns;mx.remote\r\n\r\nOriginal-Recipient: rfc822;r@x\r\nFinal-Recipient: rfc822;r@x\r\n"
      "Original-Message-ID: <id>\r\nDiagnostic-Code: 550 no such\r\nAction: failed\r\nStatus: 5.0.0\r\n");
  EXPECT_EQ(
      SuccessStatusFields("r@x", "E1", "", "here.test"),
      "Reporting-MTA: dns;here.test\r\nOriginal-Envelope-ID: E1\r\n\r\nOriginal-Recipient: rfc822;r@x\r\n"
      "Final-Recipient: rfc822;r@x\r\nOriginal-Message-ID: \r\nAction: delivered\r\nStatus: 2.0.0\r\n");
}

TEST(DeliveryReportTest, HeaderLinesStayLinesWhateverTheOriginalIdHolds) {
  // The original id holds a quoted CR LF TAB and a bare LF between two ids.
  ReportEnvelope envelope{"d.test",         "s@x", "cc@d.test", "<n@d.test>", "<\"a\r\n\tb\"@x>\n<c@y>",
                          "Mon, 1 Jan 2026"};
  const std::string lines = ReportHeaderLines(envelope);
  // CR and LF are removed and the LF between ids becomes a space, so each field stays on one line.
  EXPECT_NE(lines.find("\r\nIn-Reply-To: <\"a\tb\"@x> <c@y>\r\nReferences: <\"a\tb\"@x> <c@y>\r\n"),
            std::string::npos);
  EXPECT_NE(lines.find("\r\nX-Rcpt-To: <s@x>, <cc@d.test>\r\n"), std::string::npos);
  EXPECT_NE(lines.find("\r\nTo: <s@x>\r\n"), std::string::npos);
  // Every LF except a final one must be preceded by a CR.
  for (std::size_t at = lines.find('\n'); at + 1 < lines.size(); at = lines.find('\n', at + 1))
    EXPECT_TRUE(lines[at - 1] == '\r') << lines;
}

TEST(DeliveryReportTest, ReportIdsAreNewEveryTime) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(NewReportMessageId("D.Test"));
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_TRUE(ids.begin()->ends_with("@d.test>"));
  // This is two angle brackets, 32 characters, '@' and the six-character lower-cased domain: 41 in
  // all.
  EXPECT_EQ(ids.begin()->size(), 1 + 32 + 1 + 6 + 1);
}

TEST(DeliveryReportTest, ShownHeaderHidesEnvelopeFields) {
  const std::string header =
      "X-Sender: <a@b>\r\nX-Rcpt-To: <bcc@hidden>,\r\n\t<c@d>\r\nSubject: s\r\nX-ORCPT: x\r\nX-FMS-NOTIFY: "
      "y\r\n"
      "x-fms-envid: z\r\nX-Originating-Path: p\r\nX-Approve-Status: U\r\nX-FMS-Delivery-Host: h\r\n\r\n";
  // Envelope, X-FMS and routing fields are removed whatever their case, including X-Rcpt-To's
  // continuation line; only Subject and the blank line remain.
  EXPECT_EQ(ReportedHeader(header), "Subject: s\r\n\r\n");
}

}  // namespace
}  // namespace fm
