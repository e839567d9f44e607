// metersim's TSRV-042 read by libmodbus's RTU client over a socat pair: holding and input
// registers and the slave ID, framed by an implementation that is not ours.
#include "standins/metersim/libmodbus_rig.h"
#include "standins/metersim/tsrv.h"

namespace {

TEST(Tsrv042UnderLibmodbus, RegistersAndSlaveId) {
  metersim::Tsrv042Make make;
  LibmodbusRig rig(make, 7);
  ASSERT_TRUE(rig.connected) << modbus_strerror(errno);
  modbus_t* ctx = rig.ctx;
  const metersim::Clock& clock = rig.clock;
  uint16_t regs[125];
  ASSERT_EQ(modbus_read_input_registers(ctx, 0x8000, 4, regs), 4) << modbus_strerror(errno);
  EXPECT_EQ(static_cast<uint32_t>(regs[0]) << 16 | regs[1], static_cast<uint32_t>(clock.Now()));  // UTC here
  EXPECT_EQ(static_cast<uint32_t>(regs[2]) << 16 | regs[3], 42007u);
  ASSERT_EQ(modbus_read_registers(ctx, 184, 4, regs), 4);
  EXPECT_EQ(regs[0], 1);
  ASSERT_EQ(modbus_read_input_registers(ctx, 0x4034, 2, regs), 2);
  EXPECT_EQ(regs[1], 0x0084);
  EXPECT_EQ(modbus_read_input_registers(ctx, 0xC118, 28, regs), 28);
  uint8_t id[MODBUS_MAX_PDU_LENGTH];
  ASSERT_EQ(modbus_report_slave_id(ctx, sizeof id, id), 48) << modbus_strerror(errno);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id)), "TSRV-042");
  EXPECT_EQ(id[40], 16);
}

}  // namespace
