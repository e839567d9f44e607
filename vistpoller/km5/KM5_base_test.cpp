// The KM-5 bus wrapper: the outside data service's pause file, the drivers on one port,
// the line speed.
#include "vistpoller/km5/KM5_base.h"

#include <gtest/gtest.h>

#include "vistpoller/km5/test_km5.h"

namespace {

using km5test::Km5Test;

class BusTest : public Km5Test {
 protected:
  std::string pauseFile() { return dir.path() + "/tmp/extds_pause"; }
  bool paused() { return std::ifstream(pauseFile()).good(); }
};

TEST_F(BusTest, PauseFileFollowsTheArchiveHealth) {
  KM5_base bus({"a", "b", "c"}, false, false);
  ASSERT_EQ(bus.drivers.size(), 3u);
  EXPECT_EQ(bus.getUUID(), "a");
  EXPECT_EQ(bus.drivers[2]->getUUID(), "c");
  bus.drivers[1]->subsystem_count = 1;
  bus.drivers[1]->archives_ok[0] = false;
  // A pass in the first hour of three after a pass that left the archives behind.
  clock = 10800 * 160000 + 600;
  bus.pollPass();
  EXPECT_EQ(base::read_regular_file(pauseFile(), 100), "7200");
  EXPECT_FALSE(bus.all_ok);
  // Outside that hour the file is left as it is.
  ::unlink(pauseFile().c_str());
  clock = 10800 * 160000 + 3600;
  bus.pollPass();
  EXPECT_FALSE(paused());
  // Once all are up to date the next pass removes it, whatever the hour.
  base::write_file_atomically(pauseFile(), "7200", 0644);
  bus.drivers[1]->archives_ok[0] = true;
  bus.pollPass();
  EXPECT_TRUE(bus.all_ok);
  EXPECT_TRUE(paused());
  bus.pollPass();
  EXPECT_FALSE(paused());
}

TEST_F(BusTest, LineSpeed) {
  EXPECT_EQ(km5LineBaud(0), 9600u);
  EXPECT_EQ(km5LineBaud(1200), 1200u);
  EXPECT_EQ(km5LineBaud(115200), 115200u);
  EXPECT_EQ(km5LineBaud(12345), 9600u);
}

TEST_F(BusTest, FactoryFlags) {
  std::unique_ptr<KM5_base> att(createKM5_base({"a"}, false, true));
  EXPECT_TRUE(att->drivers[0]->isATT_mustbe);
  EXPECT_FALSE(att->drivers[0]->km56i);
  std::unique_ptr<KM5_base> six(createKM5_base({"a", "b"}, true, false));
  EXPECT_TRUE(six->drivers[1]->km56i);
  EXPECT_EQ(six->count, 2);
  std::unique_ptr<KM5_base> none(createKM5_base({}, false, false));
  EXPECT_EQ(none->getUUID(), "");
}

}  // namespace
