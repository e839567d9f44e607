#include "base/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/planted_fifo.h"
#include "tests/support/temp_root.h"

namespace outfiles {
namespace {

// The output files lie in /tmp: a FIFO planted under a file's name must not block the
// daemon, whether it appends to the file or reads the number at its head.
TEST(OutputFiles, AFifoUnderAFilesNameIsRefusedWithoutBlocking) {
  testsupport::TempRoot root;
  const std::string dir = root.dir();
  ASSERT_EQ(::mkfifo((dir + "/archive").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir + "/counter").c_str(), 0600), 0);
  std::ofstream(dir + "/number") << "42 rest";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);

  bool appended = true;
  EXPECT_TRUE(testsupport::returns_despite_fifo(dir + "/archive", true, [&] {
    appended = AppendLineAt(dfd, "archive", "1;2;3\n");
  }));
  EXPECT_FALSE(appended);
  long number = -1;
  EXPECT_TRUE(testsupport::returns_despite_fifo(dir + "/counter", false, [&] {
    number = ReadLeadingNumberAt(dfd, "counter");
  }));
  EXPECT_EQ(number, 0);
  EXPECT_EQ(ReadLeadingNumberAt(dfd, "number"), 42);
  EXPECT_TRUE(AppendLineAt(dfd, "lines", "a\n"));

  ::close(dfd);
}

}  // namespace
}  // namespace outfiles
