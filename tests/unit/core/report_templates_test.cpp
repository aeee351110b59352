/*
 * Checks the report templates. Each built-in text is tied to a file name and carries its subject
 * line, the X-Mailer header and CR LF line ends throughout, and the failure report is compared
 * byte for byte. CReportTemplates, built on a conf folder, returns a file's text in place of the
 * built-in when that file exists and is at most kMaxTemplateFileBytes long. Once it has returned a
 * text, later changes to the file do not change what it returns. FillTemplateFields replaces each
 * {$name} field its callback knows and copies the rest as written.
 */
#include "core/report_templates.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

// One built-in template, the file name that can override it, and the Subject line it must contain.
struct SubjectCase {
  ReportTemplate which;
  const char* file;
  const char* subject;
};

class BuiltinTemplateTest : public testing::TestWithParam<SubjectCase> {};

TEST_P(BuiltinTemplateTest, HasItsFileNameSubjectAndClosingBoundary) {
  const std::string text = BuiltinTemplateText(GetParam().which);
  EXPECT_STREQ(TemplateFileName(GetParam().which), GetParam().file);
  // The trailing CR LF makes the subject a complete header line rather than the prefix of a longer
  // one.
  EXPECT_NE(text.find(std::string(GetParam().subject) + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-Mailer: Ferrymail Mail System\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\n"));
  // No bare line feeds: the text goes into a message file as it is.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
    ASSERT_EQ(text[i - 1], '\r') << "bare LF at " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinTemplateTest,
    testing::Values(
        SubjectCase{ReportTemplate::kFailure, "failure_report.txt",
                    "Subject: Delivery Notification (failure) for {$rcpts}"},
        SubjectCase{ReportTemplate::kSuccess, "success_report.txt",
                    "Subject: Delivery Notification (success) for {$rcpts}"},
        SubjectCase{ReportTemplate::kQuota, "quota_report.txt",
                    "Subject: Out of Quota: Delivery Notification (failure)"},
        SubjectCase{ReportTemplate::kAttachment, "reportvirus.txt",
                    "Subject: Attachments was prohibited in your E-mail"},
        SubjectCase{ReportTemplate::kConfirmNoSpam, "confirm_nospam.txt", "Subject: Pending message({$uidl}) confirm"},
        SubjectCase{ReportTemplate::kLock, "lock_report.txt", "Subject: Access Limited ({$lock_type}) for {$user}"},
        SubjectCase{ReportTemplate::kLoginNotification, "notification_login.txt",
                    "Subject: Security Notification for {$source}"},
        SubjectCase{ReportTemplate::kListConfirm, "list_confirm.txt",
                    "Subject: Subscribe({$uidl}) your email to {$list} confirm"},
        SubjectCase{ReportTemplate::kListSuccess, "list_success.txt",
                    "Subject: Your email ({$subscriber}) has been added to {$list}"},
        SubjectCase{ReportTemplate::kListRemove, "list_remove.txt",
                    "Subject: Your email ({$subscriber}) has been removed from {$list}"}));

// The full failure report, placeholders and boundary lines included, so any change to the text
// shows up here. {$origninal_message} appears twice: once in the text part and once as the
// message/rfc822 part.
TEST(BuiltinTemplateTest, FailureReportIsExact) {
  EXPECT_EQ(std::string(BuiltinTemplateText(ReportTemplate::kFailure)),
            "Subject: Delivery Notification (failure) for {$rcpts}\r\n"
            "Auto-Submitted: auto-generated (failure)\r\n"
            "X-Priority: 3\r\n"
            "X-Mailer: Ferrymail Mail System\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/report; report-type=delivery-status;\r\n"
            "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC0\"\r\n\r\n"
            "------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
            "Content-Type: text/plain;\r\n"
            "\tcharset=\"iso-8859-1\"\r\n\r\n"
            "Your message could not be delivered to the following address(es):\r\n\r\n"
            "{$detail}\r\n\r\n"
            "Original message follows.\r\n\r\n"
            "{$origninal_message}\r\n"
            "\r\n------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
            "Content-Type: message/delivery-status\r\n\r\n"
            "{$report_detail}\r\n"
            "------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
            "Content-Type: message/rfc822\r\n\r\n"
            "{$origninal_message}\r\n\r\n"
            "------=_NextMime_000_0026_01C37D59.97738EC0--\r\n");
}

TEST(BuiltinTemplateTest, LockReportStartsWithItsSender) {
  EXPECT_TRUE(std::string(BuiltinTemplateText(ReportTemplate::kLock)).starts_with("From: System <>\r\nSubject: "));
}

// file_wins tells whether Get must return the file's text rather than the built-in.
struct OverrideCase {
  const char* name;
  std::size_t size;  // 0: no file
  bool file_wins;
};

class TemplateOverrideTest : public testing::TestWithParam<OverrideCase> {};

TEST_P(TemplateOverrideTest, FileReplacesBuiltinUpToTheLimit) {
  TempFolder home;
  const std::string file_text(GetParam().size, 'x');
  // The file name is the one TemplateFileName gives for kQuota, and the store is built on the conf
  // subfolder.
  if (GetParam().size > 0) home.Write("conf/quota_report.txt", file_text);
  CReportTemplates templates(home / "conf");
  const std::string expected = GetParam().file_wins ? file_text : BuiltinTemplateText(ReportTemplate::kQuota);
  EXPECT_EQ(templates.Get(ReportTemplate::kQuota), expected);
}

// The limit is inclusive: a file of exactly kMaxTemplateFileBytes is used, and one byte more falls
// back to the built-in.
INSTANTIATE_TEST_SUITE_P(Table, TemplateOverrideTest,
                         testing::Values(OverrideCase{"NoFile", 0, false}, OverrideCase{"Small", 10, true},
                                         OverrideCase{"AtLimit", kMaxTemplateFileBytes, true},
                                         OverrideCase{"OverLimit", kMaxTemplateFileBytes + 1, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Rewriting the file after the first Get changes nothing: the second Get still returns first, so
// this object never sees the new file.
TEST(TemplateStoreTest, KeepsWhatItLoadedFirst) {
  TempFolder home;
  home.Write("conf/list_remove.txt", "first");
  CReportTemplates templates(home / "conf");
  EXPECT_EQ(templates.Get(ReportTemplate::kListRemove), "first");
  home.Write("conf/list_remove.txt", "second");
  EXPECT_EQ(templates.Get(ReportTemplate::kListRemove), "first");
  // Other templates are untouched by one template's file.
  EXPECT_EQ(templates.Get(ReportTemplate::kListSuccess), BuiltinTemplateText(ReportTemplate::kListSuccess));
}

TEST(TemplateFieldsTest, FillsKnownFieldsOnceAndKeepsTheRest) {
  // "a" is known, "b" is not; the value of "a" names a field that must stay as it is.
  const TemplateField value = [](std::string_view name) -> std::optional<std::string> {
    if (name == "a") return "{$a}x";
    return std::nullopt;
  };
  // {$b} shows an unknown field copied with its braces. {$} has an empty name that the callback
  // does not know, so it stays as well. {$a}{$ fills the first field and keeps the trailing {$.
  const struct {
    std::string_view text;
    std::string_view filled;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"<{$a}>", "<{$a}x>"},
      {"{$b} {$a}", "{$b} {$a}x"},
      {"{${$a}}", "{${$a}x}"},   // the unknown outer field is kept; the one inside it is found
      {"{$a", "{$a"},            // unterminated: left as written
      {"{$a}{$", "{$a}x{$"},
      {"{$}", "{$}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FillTemplateFields(c.text, value), c.filled) << c.text;
}

}  // namespace
}  // namespace fm
