// metersim's VKT-9 read by libmodbus's RTU client over a socat pair: its framing and CRC
// proven by an implementation that is not ours.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include "standins/metersim/sim_line.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "standins/metersim/vkt_family.h"

namespace {

TEST(Vkt9UnderLibmodbus, HoldingInputRegistersAndSlaveId) {
  setenv("TZ", "UTC", 1);
  tzset();
  TempDir dir;
  SocatPair pair(dir.path());
  const int fd = open(pair.b.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  metersim::SetRawLine(fd, 9600);
  const metersim::Clock clock(metersim::Clock::Mode::Fixed, metersim::ParseLocalTime("2026-06-25T12:15:30"));
  metersim::Vkt9Make make;
  metersim::Line line(make, fd, metersim::LineOptions());
  metersim::MeterOptions o;
  o.address = 7;
  o.clock = &clock;
  line.AddMeter(7, make.NewMeter(o));
  line.Start();

  modbus_t* ctx = modbus_new_rtu(pair.a.c_str(), 9600, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  modbus_set_slave(ctx, 7);
  modbus_set_response_timeout(ctx, 2, 0);

  uint16_t regs[10] = {};
  ASSERT_EQ(modbus_read_registers(ctx, 0, 8, regs), 8) << modbus_strerror(errno);
  EXPECT_EQ(static_cast<uint32_t>(regs[0]) << 16 | regs[1], 90000007u);
  EXPECT_EQ(regs[2], 26);  // year - 2000
  EXPECT_EQ(regs[3], 6);
  EXPECT_EQ(regs[4], 25);
  EXPECT_EQ(regs[5], 12);
  EXPECT_EQ(regs[6], 15);
  EXPECT_EQ(regs[7], 30);

  // TS1 temperatures at input registers 215 and 216 (bytes 194..197 of the block at 118).
  ASSERT_EQ(modbus_read_input_registers(ctx, 215, 2, regs), 2) << modbus_strerror(errno);
  const metersim::Vkt9System s = metersim::Vkt9Meter::Current(0, clock.Now());
  EXPECT_EQ(static_cast<int16_t>(regs[0]), s.T1);
  EXPECT_EQ(static_cast<int16_t>(regs[1]), s.T2);
  // A block as large as the driver's.
  uint16_t block[124];
  EXPECT_EQ(modbus_read_input_registers(ctx, 118, 124, block), 124) << modbus_strerror(errno);

  uint8_t id[64] = {};
  const int n = modbus_report_slave_id(ctx, sizeof id, id);
  ASSERT_EQ(n, 8) << modbus_strerror(errno);
  EXPECT_EQ(id[4], 9);  // model 9.1
  EXPECT_EQ(id[5], 1);
  EXPECT_EQ(id[6], 2);  // firmware 2.3
  EXPECT_EQ(id[7], 3);

  // A range the meter does not have: the Modbus exception "illegal data address".
  EXPECT_EQ(modbus_read_registers(ctx, 590, 20, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);

  modbus_close(ctx);
  modbus_free(ctx);
  line.Stop();
  close(fd);
}

}  // namespace
