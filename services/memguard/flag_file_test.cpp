#include "services/memguard/flag_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/planted_fifo.h"
#include "tests/support/temp_root.h"

namespace services {
namespace {

// The flag files ("/tmp/qevent", "/tmp/qaction", "/tmp/qx_error") lie in a world-writable
// folder: a FIFO planted there must neither block the health thread that rewrites the flag
// nor be taken for the flag; a regular file is truncated, as before.
TEST(FlagFile, AFifoInItsPlaceIsRefusedWithoutBlocking) {
  testsupport::TempRoot root;
  const std::string dir = root.dir();
  const std::string fifo = dir + "/qevent", file = dir + "/qaction";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "old";

  bool refused = false;
  EXPECT_TRUE(testsupport::returns_despite_fifo(fifo, true, [&] {
    try {
      write_flag_file(fifo);
    } catch (const std::system_error&) {
      refused = true;
    }
  }));
  EXPECT_TRUE(refused);
  write_flag_file(file);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace services
