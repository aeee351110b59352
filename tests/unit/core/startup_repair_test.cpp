/*
 * Checks the startup repair steps against real folders under temporary directories. Held queue
 * files ending in .out are renamed to .eml, and partial .tmp files are deleted, both in the
 * program folder's queue folders and in extra folders. Each row of the extra queue list resolves
 * to a folder that is created with the program folders. Pending deletion notes in temp are
 * finished only for message paths. The network storage check passes unless a remote name is set
 * and the local folder is not mounted.
 */
#include "core/startup_repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/event_log.h"
#include "core/program_folders.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

// The .out extension matches in any case (d.OUT becomes d.eml), and the content survives the
// rename. vtemp is not a queue folder, so its .tmp file stays. The extra folder is treated like a
// queue folder.
TEST(QueueRecoveryTest, HeldFilesGoBackAndPartialFilesGo) {
  TempFolder home;
  TempFolder extra;
  home.Write("queue/a.out", "a");
  home.Write("queue/b.tmp", "b");
  home.Write("queue/c.eml", "c");
  home.Write("q10/d.OUT", "d");
  home.Write("vtemp/e.tmp", "not a queue folder");
  extra.Write("f.out", "f");
  // home / "missing" is never created, so recovery has to skip an absent extra folder without
  // failing or stopping before the others.
  RecoverQueueFolders(home.path(), {extra.path(), home / "missing"});
  EXPECT_EQ(home.Read("queue/a.eml"), "a");
  EXPECT_FALSE(home.Exists("queue/a.out"));
  EXPECT_FALSE(home.Exists("queue/b.tmp"));
  EXPECT_TRUE(home.Exists("queue/c.eml"));
  EXPECT_TRUE(home.Exists("q10/d.eml"));
  EXPECT_TRUE(home.Exists("vtemp/e.tmp"));
  EXPECT_TRUE(extra.Exists("f.eml"));
}

// One row of the extra queue list and the folder it should resolve to, or empty when the row is
// rejected.
struct ExtraQueueCase {
  const char* name;
  std::string row;
  std::string expected;  // "<home>" stands for the program folder
};

class ExtraQueueRowTest : public testing::TestWithParam<ExtraQueueCase> {};

TEST_P(ExtraQueueRowTest, NamesItsFolder) {
  std::string expected = GetParam().expected;
  // Substituting the home path here keeps the table readable and ties it to the same "/srv/fm"
  // passed below.
  if (expected.starts_with("<home>")) expected.replace(0, 6, "/srv/fm");
  EXPECT_EQ(ExtraQueueFolder(GetParam().row, "/srv/fm"), expected);
}

// Relative rows resolve under the home and absolute rows stay as given. Spaces, tabs, CR and
// trailing forward or back slashes are stripped. Blank and all-slash rows give nothing. The length
// bound sits between 219 accepted characters and 220 rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtraQueueRowTest,
    testing::Values(ExtraQueueCase{"Relative", "extra1", "<home>/extra1"},
                    ExtraQueueCase{"Absolute", "/var/spool/x", "/var/spool/x"},
                    ExtraQueueCase{"TrailingSlashes", " /var/spool/x/\\/ \r", "/var/spool/x"},
                    ExtraQueueCase{"Blank", " \t\r", ""}, ExtraQueueCase{"OnlySlashes", "//", ""},
                    ExtraQueueCase{"Longest", std::string(219, 'a'), "<home>/" + std::string(219, 'a')},
                    ExtraQueueCase{"TooLong", std::string(220, 'a'), ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The list file uses CRLF endings. Its absolute row is two levels deep in another temp folder, so
// creation must make parents too, and its 220-character row must be skipped just as in the table.
TEST(ProgramFoldersTest, CreatesWorkingAndExtraFolders) {
  TempFolder home;
  TempFolder outside;
  home.Write("conf/_smtpsend_delivery_extraqueue.txt",
             "qx\r\n" + outside.path() + "/deep/er\r\n" + std::string(220, 'b') + "\r\n");
  CConfig config(home.path());
  CreateProgramFolders(config);
  for (const char* name : kProgramFolders) EXPECT_TRUE(std::filesystem::is_directory(home / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(home / "qx"));
  EXPECT_TRUE(std::filesystem::is_directory(outside / "deep/er"));
  EXPECT_FALSE(std::filesystem::exists(home / std::string(220, 'b')));
}

// Each .dem file holds one path. 2.dem's trailing CRLF must be trimmed before use. 3.dem points
// outside data and queue, so both its target and its note stay. 4.dem's target is already gone,
// and its note is still removed. The empty 5.dem is left alone.
TEST(PendingDeletionTest, FinishesOnlyMessageDeletions) {
  TempFolder home;
  home.Write("data/example.org/u/Inbox/m1", "message");
  home.Write("queue/x.eml", "queued");
  home.Write("keep/y.txt", "not a message");
  home.Write("temp/1.dem", home / "data/example.org/u/Inbox/m1");
  home.Write("temp/2.dem", home / "queue/x.eml\r\n");
  home.Write("temp/3.dem", home / "keep/y.txt");
  home.Write("temp/4.dem", home / "data/gone/already");
  home.Write("temp/5.dem", "");
  FinishPendingMessageDeletions(home.path());
  EXPECT_FALSE(home.Exists("data/example.org/u/Inbox/m1"));
  EXPECT_FALSE(home.Exists("queue/x.eml"));
  EXPECT_TRUE(home.Exists("keep/y.txt"));
  EXPECT_FALSE(home.Exists("temp/1.dem"));
  EXPECT_FALSE(home.Exists("temp/2.dem"));
  EXPECT_TRUE(home.Exists("temp/3.dem"));
  EXPECT_FALSE(home.Exists("temp/4.dem"));
  EXPECT_TRUE(home.Exists("temp/5.dem"));
}

// A plain temp folder is not a mount point, so it fails once a remote name is set. /proc is a
// mount point on Linux, so it passes.
TEST(NetworkStorageTest, ReportsOnlyWhenConfiguredAndNotMounted) {
  TempFolder home;
  CConfig config(home.path());
  CEventLog log(config);
  EXPECT_TRUE(CheckNetworkStorage(config, log));
  config.SetString("storage/nsremotename", "//filer/mail", false);
  config.SetString("storage/nslocalname", home.path(), false);
  EXPECT_FALSE(CheckNetworkStorage(config, log));
  // The text is searched with tabs on both sides, so it must appear as a whole tab-separated field
  // of the journal.
  EXPECT_NE(log.GetJournal(9).find("\tError with add networking resource in storage manager\t"), std::string::npos);
  config.SetString("storage/nslocalname", "/proc", false);
  EXPECT_TRUE(CheckNetworkStorage(config, log));
}

}  // namespace
}  // namespace fm
