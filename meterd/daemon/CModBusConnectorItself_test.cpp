/*
 * Runs the connector against two kinds of far end: a real libmodbus server thread on a socat pair
 * for the standard functions, and scripted bytes on a pseudo-terminal for the vendor function. The
 * fixture points the system root at a temporary directory, so each LED leaves a file of its states
 * that a test can read back. Time-outs are cut to a few hundred milliseconds wherever a test
 * expects silence.
 */
#include "meterd/daemon/CModBusConnectorItself.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>

#include "common/syspaths.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"

namespace {

// A libmodbus RTU server (slave 5) on the far end of a socat pair.
class ModbusServer {
 public:
  // The context and the map are complete before the thread starts, since run() uses both at once.
  // A failed connect is only recorded, so a test must assert connected() before it relies on
  // answers.
  explicit ModbusServer(const std::string& path) {
    ctx_ = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx_, 5);
    connected_ = modbus_connect(ctx_) == 0;
    map_ = modbus_mapping_new(0, 0, 2000, 2000);
    // Holding registers hold their own index and input registers the index plus one, so a read
    // with the wrong function or offset shows: holding 1000 gives 1000, input 10 gives 11.
    for (int i = 0; i < 2000; ++i) {
      map_->tab_registers[i] = static_cast<uint16_t>(i);
      map_->tab_input_registers[i] = static_cast<uint16_t>(i + 1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ModbusServer() {
    // The thread must be joined before the map and the context it uses are freed. It sees the flag
    // after one 50 ms poll at the latest when the line is idle.
    stop_ = true;
    thread_.join();
    modbus_mapping_free(map_);
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  // Call it after the connector has returned from the write: modbus_reply stores the value before
  // it sends the confirmation.
  uint16_t reg(int i) { return map_->tab_registers[i]; }
  bool connected() const { return connected_; }

 private:
  void run() {
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    const int fd = modbus_get_socket(ctx_);
    while (!stop_) {
      struct pollfd p = {fd, POLLIN, 0};
      // The short poll brings the loop back to stop_; modbus_receive on a silent line would block
      // the join.
      if (poll(&p, 1, 50) <= 0) continue;
      int n = modbus_receive(ctx_, req);
      // libmodbus returns 0 for a request to another slave and -1 for a bad frame. Neither is
      // answered, which is what makes slave 9 time out below.
      if (n > 0) modbus_reply(ctx_, req, n, map_);
    }
  }
  modbus_t* ctx_;
  modbus_mapping_t* map_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ModbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syspaths::set_root(tmp_.path());
    mkdir((tmp_.path() + "/proc").c_str(), 0755);
    mkdir((tmp_.path() + "/proc/leds").c_str(), 0755);
  }
  // Waits until the LED file shows a finished blink ("...10"), or gives up.
  std::string led_after_blink(const std::string& name) {
    const std::string path = tmp_.path() + "/proc/leds/" + name;
    // Gives up after 50 rounds of 20 ms, about a second, and returns what is there, so a missing
    // blink fails the caller's comparison instead of hanging.
    for (int i = 0; i < 50 && read_file(path).find("10") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(path);
  }
  TempDir tmp_;
};

TEST_F(ModbusTest, RegisterTransactionsAgainstLibmodbusServer) {
  SocatPair pair(tmp_.path());
  ASSERT_GT(pair.pid, 0);
  ModbusServer server(pair.b);
  ASSERT_TRUE(server.connected());
  CModbusConnectorItself c({{"name", pair.a}, {"speed", "9600"}});
  c.SetTimeOut(500);

  unsigned short dest[10] = {};
  EXPECT_EQ(c.ReadRegisters(5, 1000, 10, dest, true), 10);
  EXPECT_EQ(dest[0], 1000);
  EXPECT_EQ(dest[9], 1009);
  EXPECT_EQ(led_after_blink("lan"), "010");
  EXPECT_EQ(led_after_blink("kr_red"), "010");

  EXPECT_EQ(c.ReadInputRegisters(5, 10, 2, dest, false), 2);
  EXPECT_EQ(dest[0], 11);
  EXPECT_EQ(c.WriteRegister(5, 1000, 7, false), 1);
  EXPECT_EQ(server.reg(1000), 7);
  unsigned short src[2] = {0x1234, 0x5678};
  EXPECT_EQ(c.WriteRegisters(5, 20, 2, src, false), 2);
  EXPECT_EQ(server.reg(21), 0x5678);
  // Register 30 is written, but the two values come from 20 and 21, so 0x1234 in dest[0] is the
  // earlier WriteRegisters result.
  EXPECT_EQ(c.WriteReadRegisters(5, 30, 1, src, 20, 2, dest, false), 2);
  EXPECT_EQ(dest[0], 0x1234);
  unsigned char id[64];
  EXPECT_GT(c.ReportSlaveID(5, sizeof id, id, false), 0);

  // A standard function through the raw path goes through libmodbus's own framing.
  unsigned char raw[MODBUS_RTU_MAX_ADU_LENGTH] = {5, 3, 0x00, 0x0A, 0x00, 0x01};
  EXPECT_EQ(c.SendRawRequest(5, raw, 6, false), 7);  // address, function, count, 2 data, CRC
  // The answer replaces the request in the same buffer, which is why raw has the full frame size.
  // Bytes 3 and 4 hold the register, high byte first: 0x00 0x0A is 10.
  EXPECT_EQ(raw[4], 10);

  // A write blinks the send LED only: no answer data comes in.
  EXPECT_EQ(c.WriteRegister(5, 1000, 8, true), 1);
  const std::string send_led = tmp_.path() + "/proc/leds/kr_red";
  // The file keeps adding states: the starting "0", "10" from the first read and "10" from this
  // write make "01010".
  for (int i = 0; i < 50 && read_file(send_led) != "01010"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(send_led), "01010");
  EXPECT_EQ(read_file(tmp_.path() + "/proc/leds/lan"), "010");

  // Nobody answers slave 9: a failed transaction is -1.
  EXPECT_EQ(c.ReadRegisters(9, 0, 1, dest, false), -1);
  // The receive LED blinked for the first transaction only: the others had led false.
  EXPECT_EQ(read_file(tmp_.path() + "/proc/leds/lan"), "010");
}

TEST_F(ModbusTest, VendorFunctionIsFramedByItsByteCount) {
  PtyPair pty;
  CModbusConnectorItself c({{"name", pty.slave_path}});
  c.SetTimeOut(300);
  struct Case {
    std::vector<unsigned char> answer;
    int result;
  } cases[] = {
      {{5, 0x41, 4, 1, 2, 3, 4, 0x11, 0xde}, 9},
      {{5, 0x41, 4, 1, 2, 3, 4, 0x11, 0xdf}, -1},  // bad CRC
      {{5, 0xC1, 2, 0xb1, 0x90}, -1},               // exception answer
      {{5, 0x41, 4, 1, 2}, -1},                     // short answer: time-out
      {{5, 0x03, 2, 0, 7, 0x08, 0x46}, -1},         // a whole answer, but of function 3
  };
  for (const Case& k : cases) {
    unsigned char req[MODBUS_RTU_MAX_ADU_LENGTH] = {5, 0x41, 0x10, 0x20};
    // SendRawRequest blocks until the answer comes, so the far end needs its own thread. It
    // expects six bytes: the four of the request and the CRC added by the connector.
    std::thread meter([&] {
      const auto got = pty.receive(6);
      EXPECT_EQ(got, (std::vector<unsigned char>{5, 0x41, 0x10, 0x20, 0x5c, 0xe4}));
      pty.send(k.answer);
    });
    EXPECT_EQ(c.SendRawRequest(5, req, 4, false), k.result);
    meter.join();
    // On success the whole frame is handed back, CRC included: address, function, count, 4 data
    // bytes and 2 of CRC make 9.
    if (k.result > 0) {
      EXPECT_EQ(std::vector<unsigned char>(req, req + 9), k.answer);
    }
    // Drops what a refused answer may have left on the line, so the next case doesn't read it as
    // its own.
    c.Flushes();
  }
}

TEST_F(ModbusTest, LineSettingsAndRawOperationsRefused) {
  PtyPair pty;
  CModbusConnectorItself c({{"name", pty.slave_path}, {"parity", "e"}, {"stop", "2"}, {"speed", "19200"}});
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.slave_keep, &t), 0);
  EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  unsigned char b[4] = {};
  EXPECT_EQ(c.WriteBuffer(b, 4, true), -1);
  EXPECT_EQ(c.ReadBuffer(b, 4, true), -1);
  EXPECT_EQ(c.ReadBufferCycle(b, 4, true, 10), -1);
  EXPECT_EQ(c.Drain(), -1);
  // Nothing may have reached the wire: the refused write must not send even one byte.
  EXPECT_TRUE(pty.receive(1, 100).empty());
}

TEST_F(ModbusTest, FailedOpenNeverTouchesTheContextAgain) {
  for (auto settings : std::vector<std::map<std::string, std::string>>{
           {{"name", tmp_.path() + "/no-such-device"}},
           {{"name", "/dev/null"}},  // not a serial device
       }) {
    CModbusConnectorItself c(settings);
    // A second attempt by hand must fail like the one in the constructor.
    EXPECT_EQ(c.open_device() == 1, false);
    unsigned short dest[2];
    unsigned char raw[MODBUS_RTU_MAX_ADU_LENGTH] = {1, 3, 0, 0, 0, 1};
    EXPECT_EQ(c.ReadRegisters(1, 0, 1, dest, true), -1);
    EXPECT_EQ(c.WriteRegister(1, 0, 1, true), -1);
    EXPECT_EQ(c.SendRawRequest(1, raw, 6, true), -1);
    EXPECT_EQ(c.Flushes(), -1);
  }
}

TEST(ModbusCrc, KnownVector) {
  const unsigned char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};  // CRC 84 0A on the wire
  EXPECT_EQ(CModbusConnectorItself::Crc16(frame, 6), 0x0A84);
}

}  // namespace
