#include "app/pipe_listener.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

TEST(PipeListenerTest, StartsOnceAndIsIdleWithoutClients) {
  TempFolder home;
  home.Write("queue/a.out", "held");
  CPipeListener root(home.path());
  EXPECT_EQ(root.Context().Root(), &root);
  EXPECT_TRUE(std::filesystem::is_directory(home / "lock"));
  EXPECT_TRUE(home.Exists("queue/a.out"));  // repaired by Start, not by construction
  root.Context().Config().SetInt("smtpsend/delivery/stop", 1, false);  // keep it where the repair put it
  EXPECT_EQ(root.Start(), 1);
  EXPECT_EQ(root.Start(), 0);
  EXPECT_TRUE(home.Exists("queue/a.eml"));
  EXPECT_TRUE(root.IsIdle());
  EXPECT_FALSE(root.HasControlClients());
}

}  // namespace
}  // namespace fm
