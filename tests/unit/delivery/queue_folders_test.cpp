/*
 * Checks how reception queue folders are named, recognised and paired. A sequence number picks a
 * local or general folder, a full path is tested against the program root, and each reception
 * folder names where its spare files go.
 */
#include "delivery/queue_folders.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fm {
namespace {

TEST(QueueFoldersTest, SequenceSpreadsMessages) {
  // Local messages alternate between two folders. General ones cycle through "queue" and the
  // q-folders and come back to "queue" at 14.
  EXPECT_STREQ(ReceptionFolder(true, 0), "queuel");
  EXPECT_STREQ(ReceptionFolder(true, 7), "queuell");
  EXPECT_STREQ(ReceptionFolder(false, 0), "queue");
  EXPECT_STREQ(ReceptionFolder(false, 4), "q1");
  EXPECT_STREQ(ReceptionFolder(false, 13), "q10");
  EXPECT_STREQ(ReceptionFolder(false, 14), "queue");
  std::set<std::string> general;
  // Walks the sequence from 0 until it wraps, so the set holds every general folder the writer can
  // pick. Fourteen distinct names show that none is skipped or repeated.
  for (int sequence = 0; sequence < kQueueSequenceLimit; sequence = NextQueueSequence(sequence)) {
    general.insert(ReceptionFolder(false, sequence));
    if (NextQueueSequence(sequence) == 0) break;
  }
  EXPECT_EQ(general.size(), 14u);
  // 98 is the last sequence before the wrap to 0.
  EXPECT_EQ(NextQueueSequence(98), 0);
}

TEST(QueueFoldersTest, ReceptionFoldersAreKnownByTheirFullPath) {
  // Only direct children of the root with a reception name count. The /srv/fmx row shows the root
  // must match as a whole path component, not as a text prefix.
  const struct {
    const char* folder;
    bool reception;
  } cases[] = {
      {"/srv/fm/queuel", true},   {"/srv/fm/queuell", true},  {"/srv/fm/queue", true},
      {"/srv/fm/q10", true},      {"/srv/fm/delay", false},   {"/srv/fm/pickup", false},
      {"/srv/fm/q11", false},     {"/srv/fmx/queuel", false}, {"/other/queuel", false},
      {"/srv/fm/sub/queuel", false}, {"/srv/fm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReceptionFolder("/srv/fm", c.folder), c.reception) << c.folder;
}

// A spent file goes to its own folder, else to the neighbour of its kind: the two local
// folders pass to each other, the general ones round a ring. Other folders keep none.
TEST(QueueFoldersTest, SpareFilesPassToTheNeighbouringFolderOfTheirKind) {
  const struct {
    const char* folder;
    std::vector<std::string> spares;
  } cases[] = {
      {"/srv/fm/queuel", {"/srv/fm/queuel", "/srv/fm/queuell"}},
      {"/srv/fm/queuell", {"/srv/fm/queuell", "/srv/fm/queuel"}},
      {"/srv/fm/queue", {"/srv/fm/queue", "/srv/fm/queue1"}},
      {"/srv/fm/q9", {"/srv/fm/q9", "/srv/fm/q10"}},
      {"/srv/fm/q10", {"/srv/fm/q10", "/srv/fm/queue"}},
      {"/srv/fm/delay", {}},
      {"/other/queuel", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SpareFoldersOf("/srv/fm", c.folder), c.spares) << c.folder;
}

}  // namespace
}  // namespace fm
