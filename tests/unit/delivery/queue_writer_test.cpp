/*
 * Checks that queue file names stay unique across threads, and that the header reader stops at the
 * empty line that ends a header.
 */
#include "delivery/queue_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

TEST(QueueWriterTest, NamesStayUniqueWhenManyThreadsQueueAtOnce) {
  test::TempFolder home;
  // Eight threads each queue 60 files into one folder. All 480 returned paths must be non-empty
  // and distinct, so name generation must not collide across threads.
  std::vector<std::vector<std::string>> paths(8);
  std::vector<std::thread> threads;
  for (auto& mine : paths)
    threads.emplace_back([&home, &mine] {
      for (int i = 0; i < 60; ++i) mine.push_back(WriteQueueText(home.path(), "X-Rcpt-To: <a@b.c>\r\n\r\nx\r\n"));
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> names;
  for (const auto& mine : paths)
    for (const std::string& path : mine) {
      EXPECT_FALSE(path.empty());
      names.insert(path);
    }
  EXPECT_EQ(names.size(), 480u);
}

TEST(QueueWriterTest, HeaderIsReadUpToItsEmptyLineOnly) {
  test::TempFolder home;
  // The expected size counts the header lines plus the empty line that ends them: 6 + 6 + 2 = 14
  // in the first row, and 3 + 100000 + 2 + 2 = 100007 in the fourth. A file with no empty line is
  // read whole. An empty file, or a header longer than kMaxQueueHeader, fails.
  struct Case {
    std::string file;
    bool ok;
    std::size_t size;
  } cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nbody\r\n", true, 14},
      {"A: 1\n\nbody\n", true, 6},
      {"A: only a header\r\n", true, 18},
      {"X: " + std::string(100000, 'x') + "\r\n\r\nbody", true, 100007},
      {"X: " + std::string(kMaxQueueHeader, 'x') + "\r\n\r\nbody", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    home.Write("q.eml", c.file);
    platform::UniqueFd fd(open((home / "q.eml").c_str(), O_RDONLY));
    std::string header;
    EXPECT_EQ(ReadQueueHeader(fd.get(), header), c.ok) << c.file.substr(0, 20);
    if (c.ok) {
      EXPECT_EQ(header.size(), c.size) << c.file.substr(0, 20);
    }
  }
}

}  // namespace
}  // namespace fm
