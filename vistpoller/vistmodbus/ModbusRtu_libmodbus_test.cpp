// Our RTU master against libmodbus's RTU server (modbus_receive, modbus_reply) on the far
// end of a socat pair: an implementation of the framing and CRC that is not ours.
#include <gtest/gtest.h>
#include <modbus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/vistmodbus/ModbusRtu.h"

namespace {

// Serves 200 holding and 200 input registers from its own thread. The two tables hold different
// values, so a reply from the wrong function shows up in the data.
class LibmodbusServer {
 public:
  LibmodbusServer(const std::string& path, int slave) {
    ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    map = modbus_mapping_new(0, 0, 200, 200);
    for (int i = 0; i < 200; ++i) {
      map->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
      map->tab_input_registers[i] = static_cast<uint16_t>(0xA000 + i);
    }
    modbus_set_slave(ctx, slave);
    ok = modbus_connect(ctx) == 0;
    // modbus_receive gives up after 100 ms without a request, which lets serve() look at stop;
    // otherwise the join in the destructor could wait forever.
    modbus_set_indication_timeout(ctx, 0, 100000);
    if (ok) thread = std::thread([this] { serve(); });
  }
  ~LibmodbusServer() {
    stop = true;
    // The thread uses ctx and map, so it must end before they are freed. It was not started if the
    // connect failed.
    if (thread.joinable()) thread.join();
    modbus_close(ctx);
    modbus_mapping_free(map);
    modbus_free(ctx);
  }
  void serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop) {
      const int n = modbus_receive(ctx, query);
      // Time-outs and requests for other slaves do not give a positive length and get no reply.
      if (n > 0) modbus_reply(ctx, query, n, map);
    }
  }
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  bool ok = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

int openRaw(const std::string& path) {
  const int fd = openSerialPort(path);
  struct termios t;
  tcgetattr(fd, &t);
  // Raw mode keeps the terminal layer from altering binary bytes, such as turning 0x0D into 0x0A.
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

TEST(ModbusRtuLibmodbus, FunctionsThreeAndFourAnswered) {
  TempDir dir;
  SocatPair pair(dir.path());
  LibmodbusServer server(pair.b, 7);
  ASSERT_TRUE(server.ok);
  const int fd = openRaw(pair.a);
  ASSERT_GE(fd, 0);
  uint8_t reply[512] = {};
  // Three registers are 6 data bytes, plus function and byte count: 8.
  ASSERT_EQ(readInputRegisters(fd, reply, sizeof reply, 7, 10, 12, 2000, nullptr, 0), 8);
  const uint8_t wantInput[] = {4, 6, 0xA0, 10, 0xA0, 11, 0xA0, 12};
  EXPECT_EQ(memcmp(reply, wantInput, sizeof wantInput), 0);
  memset(reply, 0, sizeof reply);
  ASSERT_EQ(readHoldingRegisters(fd, reply, sizeof reply, 7, 0, 98, 2000, nullptr, 0), 2 + 198);
  EXPECT_EQ(reply[0], 3);
  EXPECT_EQ(reply[1], 198);
  EXPECT_EQ(reply[2], 0x10);
  // Register 98 is the last of 99 and holds 0x1062; its low byte sits at index 2 + 196 + 1 = 199,
  // the end of the 200-byte frame.
  EXPECT_EQ(reply[2 + 2 * 98 + 1], 98);
  // Beyond the mapping libmodbus answers with an exception: no frame for us.
  EXPECT_EQ(readInputRegisters(fd, reply, sizeof reply, 7, 199, 201, 2000, nullptr, 0), -1);
  // Another slave address: libmodbus stays silent.
  EXPECT_EQ(readInputRegisters(fd, reply, sizeof reply, 8, 0, 1, 300, nullptr, 0), -1);
  close(fd);
}

}  // namespace
