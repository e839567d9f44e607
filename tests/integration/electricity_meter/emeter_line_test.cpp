// The CE303 and CE304 drivers over a socat line with metersim's ce30x make on the far end
// (8N1: a pty refuses 7E1). The simulator logs every request as hex, so the tests assert
// the frames and their counts; its meters are a JSON file the test writes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "devices/electricity_meter/ce303_driver.h"
#include "tests/support/child_process.h"
#include "devices/electricity_meter/emeterdrv.h"
#include "devices/serial_device_family.h"
#include "devices/testing/device_fixture.h"
#include "tests/support/wait_until.h"

namespace emeter {
namespace {

using devices::testing::FakeSensor;
using devices::testing::J;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string frame_of(const std::string& address, const std::string& command) {
  const std::string body = "R1\x02" + command + "\x03";
  return "/?" + address + "!\x01" + body + Request::calc_checksum(body);
}

// Retry pauses cut to nothing.
class QuickClock : public devices::Clock {
 public:
  bool sleep(double, devices::StopSignal& stop) override { return !stop.requested(); }
};

// Meter data of the simulator.
const char kMeters[] = R"json({
  "echo": false,
  "meters": {
    "1": {"id": "EKT5CE303v1",
          "groups": {"4001": ["230.1", "229.8", "231.0"], "4002": ["1.1", "1.2", "1.3"],
                     "4003(F)": ["0.25", "0.26", "0.27", "0.78"], "4007(F)": ["0.9", "0.91", "0.92", "0.91"],
                     "1001(1F)": ["1234.5", "600.1", "634.4", "0", "0"], "400D": ["50.01"],
                     "0001": ["03150624103045"], "5003": ["00112233"]},
          "commands": {"ACCES": ["01-06-24-08-15-8"], "PHASE": ["02-06-24-09-00-1"],
                       "JOVER": ["03-06-24-10-00-8"], "MAXPE": ["4.5", "4.4"]}},
    "2": {"id": "EKT5CE304v2",
          "commands": {"VOLTA": ["230.12", "229.80", "231.40"], "CURRE": ["1.0", "2.0", "3.0"],
                       "POWEP": ["1", "2", "3", "6"], "POWEQ": ["0.1", "0.2", "0.3", "0.6"],
                       "POWES": ["1.1", "2.1", "3.1", "6.3"], "COS_f": ["0.9", "0.8", "0.7", "0.8"],
                       "ENT01": ["100", "60", "40", "0", "0"], "FREQU": ["49.98"],
                       "WATCH": ["10:30:45,3.15.06.24,1"], "SNUMB": ["0099887766"],
                       "MAG02": ["14.06.24,09:00,2,12"], "LOG16": ["15.06.24,10:30,5,1"],
                       "MAG03": ["15.06.24,11:00,64,7"], "LSE02": ["15.06.24,10:30,4,17"],
                       "MAX01": ["15.06.24,10:30,1.234"]}}
  }
})json";

// One socat pair with metersim's ce30x make on its far end: the driver opens `tty()`;
// the simulator serves the meters of `meters` (written to a file it reads again on
// change) and logs every request it receives, as hex, to `requests.log` of the folder.
class SimLine {
 public:
  SimLine(const std::string& dir, Json::Value meter_data) : meters(std::move(meter_data)), dir_(dir) {
    socat_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/bin/socat", "pty,raw,echo=0,link=" + tty(), "pty,raw,echo=0,link=" + dir_ + "/ttySim"});
    testsupport::wait_until([&] { return !access(tty().c_str(), F_OK) && !access((dir_ + "/ttySim").c_str(), F_OK); });
    write_meters();
    sim_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        METERSIM_BINARY, "--make", "ce30x", "--line", dir_ + "/ttySim", "--addr", "0", "--data", dir_ + "/meters.json"});
  }
  ~SimLine() {
    sim_->signal(SIGTERM);
    sim_->wait(std::chrono::seconds(5));
    socat_->signal(SIGTERM);
    socat_->wait(std::chrono::seconds(5));
  }
  // Whether the simulator came up (its output when not).
  ::testing::AssertionResult started() {
    if (sim_->wait_for_output("metersim: ce30x", std::chrono::seconds(10))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sim_->output();
  }
  std::string tty() const { return dir_ + "/ttyDrv"; }
  void write_meters() {
    meters["log"] = dir_ + "/requests.log";
    std::ofstream(dir_ + "/meters.json.new") << Json::FastWriter().write(meters);
    ::rename((dir_ + "/meters.json.new").c_str(), (dir_ + "/meters.json").c_str());
  }
  // The requests the simulator received, as hex lines.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_requests() { ::unlink((dir_ + "/requests.log").c_str()); }

  Json::Value meters;

 private:
  const std::string dir_;
  std::unique_ptr<testsupport::ChildProcess> socat_, sim_;
};

class EmeterLineTest : public devices::testing::DeviceFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    t["uart"]["serial485.4"]["name"] = line_->tty();
    return t;
  }
  void SetUp() override {
    ASSERT_TRUE(line_->started());
    DeviceFixture::SetUp();
    devices::set_driver_clock(std::make_shared<QuickClock>());
  }
  void TearDown() override {
    devices::set_driver_clock(nullptr);
    drivers_.clear();
    DeviceFixture::TearDown();
    line_.reset();
    testsupport::remove_tree(dir_);
  }
  void write_meters() {
    line_->meters = meters_;
    line_->write_meters();
  }
  std::vector<std::string> requests() { return line_->requests(); }
  static Json::Value conf(const std::string& address, const char* extra = "{}") {
    Json::Value c = J(R"({"bytesize": 8, "parity": "N", "timeout": 0.3, "echo": false})");
    c["address"] = address;
    for (const auto& k : J(extra).getMemberNames()) c[k] = J(extra)[k];
    return c;
  }
  template <class T>
  std::shared_ptr<T> driver(const Json::Value& c) {
    auto d = devices::BaseDevDriver::make<T>(confstore(), c);
    drivers_.push_back(d);
    return d;
  }
  // A sensor on every name of `names`, keyed by name.
  std::map<std::string, std::shared_ptr<FakeSensor>> bind(devices::BaseDevDriver& d,
                                                          const std::vector<std::string>& names) {
    std::map<std::string, std::shared_ptr<FakeSensor>> out;
    for (const std::string& n : names) {
      out[n] = std::make_shared<FakeSensor>("s" + n, "d", n);
      d.register_sensor(out[n], n);
    }
    return out;
  }
  static Json::Value last(const std::shared_ptr<FakeSensor>& s) {
    auto v = s->values();
    return v.empty() ? Json::Value("<none>") : v.back();
  }

  const std::string dir_ = testsupport::make_temp_dir("emeter_line");
  Json::Value meters_ = J(kMeters);
  std::unique_ptr<SimLine> line_ = std::make_unique<SimLine>(dir_, meters_);
  std::vector<devices::DriverPtr> drivers_;
  devices::testing::LogCapture log_{"electricity_meter.emeterdrv"};
};

TEST_F(EmeterLineTest, Ce304SendsTheIdAndOneRequestPerDistinctCommand) {
  auto d = driver<CE304Driver>(conf("2"));
  EXPECT_EQ(d->get_name(), "ce304");
  auto s = bind(*d, available_value_names());
  d->update();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 16u);
  EXPECT_EQ(reqs[0], hex("/?2!\r\n"));
  EXPECT_EQ(reqs[1], hex(frame_of("2", "VOLTA()")));
  EXPECT_EQ(reqs[4], hex(frame_of("2", "COS_f()")));  // its check character is 0x03
  const std::map<std::string, Json::Value> want = {
      {"ID", "CE304v2"}, {"VOLTAGE_A", "230.12"}, {"VOLTAGE_C", "231.40"}, {"CURRENT_B", "2.0"},
      {"POWER", "6"}, {"POWER_C_REACTIVE", "0.3"}, {"POWER_FULL", "6.3"}, {"COS", "0.8"},
      {"ENERGY_T4", "0"}, {"FREQUENCY", "49.98"}, {"DATE_TIME", "10:30:45 We 15.06.24 Summer"},
      {"SERIAL", "0099887766"}, {"SHEDULE_CORRECTION_TIME", "14.06.24 09:00:12"},
      {"SHUTDOWN_TIME", "15.06.24 10:30:05"}, {"VOLTAGE_A_HIGH_LIMIT_TIME", "15.06.24 11:00:07"},
      {"PHASE_A_DISCONNECTION_TIME", "n/a"}, {"TAMPER_TIME", "15.06.24 10:30:00"}, {"POWER_MAX", "1.234"}};
  for (const auto& [name, value] : want) EXPECT_EQ(last(s[name]), value) << name;
  // No row on a CE304: bound, never fed.
  EXPECT_TRUE(s["POWER_MAX_N"]->values().empty());
}

TEST_F(EmeterLineTest, Ce303ReadsItsGroupTableInGroupRequests) {
  auto d = driver<CE303Driver>(conf("1"));
  auto s = bind(*d, available_value_names());
  d->update();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[1], hex(frame_of("1", "GROUP(4001()4002()4003(F))")));
  EXPECT_EQ(reqs[2], hex(frame_of("1", "GROUP(4007(F)1001(1F)400D())")));
  EXPECT_EQ(reqs[3], hex(frame_of("1", "GROUP(5003()0001())")));
  EXPECT_EQ(reqs[4], hex(frame_of("1", "ACCES()")));
  const std::map<std::string, Json::Value> want = {
      {"ID", "CE303v1"}, {"VOLTAGE_B", "229.8"}, {"CURRENT_C", "1.3"}, {"POWER", "0.78"},
      {"COS_A", "0.9"}, {"ENERGY_T1", "600.1"}, {"FREQUENCY", "50.01"},
      {"DATE_TIME", "10:30:45 We 15.06.24"}, {"SERIAL", "00112233"},
      {"SHEDULE_CORRECTION_TIME", "08:15:00 01.06.24"}, {"PHASE_A_DISCONNECTION_TIME", "09:00:00 02.06.24"},
      {"SHUTDOWN_TIME", "09:00:00 02.06.24"}, {"VOLTAGE_A_HIGH_LIMIT_TIME", "10:00:00 03.06.24"},
      {"VOLTAGE_B_HIGH_LIMIT_TIME", "n/a"}, {"POWER_MAX", "4.5"}, {"POWER_MAX_N", "4.4"}};
  for (const auto& [name, value] : want) EXPECT_EQ(last(s[name]), value) << name;
  EXPECT_TRUE(s["TAMPER_TIME"]->values().empty());

  // One command per group; a size below 1 is taken as 1.
  for (const char* size : {R"({"max_group_size": 1})", R"({"max_group_size": 0})"}) {
    line_->forget_requests();
    auto one = driver<CE303Driver>(conf("1", size));
    bind(*one, available_value_names());
    one->update();
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u + 8u + 4u) << size;
    EXPECT_EQ(r[1], hex(frame_of("1", "GROUP(4001())"))) << size;
  }
  EXPECT_EQ(log_->count("max_group_size 0 is below 1, taken as 1"), 1u);

  // Not a whole number: the group step fails, the single commands are not sent.
  line_->forget_requests();
  auto bad = driver<CE303Driver>(conf("1", R"({"max_group_size": 2.5})"));
  auto bs = bind(*bad, {"VOLTAGE_A", "POWER_MAX", "ID"});
  EXPECT_THROW(bad->update(), std::invalid_argument);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(last(bs["ID"]), "CE303v1");
}

TEST_F(EmeterLineTest, AWrongChecksumCostsThreeTriesAndOnlyThatCommandsValues) {
  meters_["meters"]["2"]["faults"]["VOLTA"] = "checksum";
  write_meters();
  auto d = driver<CE304Driver>(conf("2"));
  auto s = bind(*d, {"VOLTAGE_A", "VOLTAGE_B", "CURRENT_A", "ID"});
  d->update();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u + 3u + 1u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(reqs[i], hex(frame_of("2", "VOLTA()")));
  bool checksum_logged = false;
  for (const auto& r : log_->records())
    checksum_logged = checksum_logged || r.msg.find("Invalid checksum in reply") != std::string::npos;
  EXPECT_TRUE(checksum_logged);
  EXPECT_EQ(log_->count("Can't get value VOLTAGE_A"), 1u);
  EXPECT_EQ(last(s["VOLTAGE_A"]), "n/a");
  EXPECT_EQ(last(s["VOLTAGE_B"]), "n/a");
  EXPECT_EQ(last(s["CURRENT_A"]), "1.0");
  EXPECT_EQ(last(s["ID"]), "CE304v2");
}

TEST_F(EmeterLineTest, ASilentMeterIsGivenUpForTheCycleWhileItsNeighbourIsPolled) {
  auto dead = driver<CE304Driver>(conf("7"));
  auto ds = bind(*dead, {"VOLTAGE_A", "CURRENT_A", "FREQUENCY", "ID"});
  dead->update();
  EXPECT_EQ(log_->count("Can't get id"), 1u);
  // The identification and one more request, three tries each.
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3], hex(frame_of("7", "VOLTA()")));
  for (const char* n : {"VOLTAGE_A", "CURRENT_A", "FREQUENCY", "ID"}) EXPECT_EQ(last(ds[n]), "n/a") << n;

  auto alive = driver<CE304Driver>(conf("2"));
  auto as = bind(*alive, {"VOLTAGE_A", "FREQUENCY"});
  alive->update();
  EXPECT_EQ(last(as["VOLTAGE_A"]), "230.12");
  EXPECT_EQ(last(as["FREQUENCY"]), "49.98");

  // A meter that answers the identification is polled in full even if a command is silent.
  meters_["meters"]["2"]["faults"]["VOLTA"] = "silence";
  write_meters();
  alive->update();
  EXPECT_EQ(last(as["VOLTAGE_A"]), "n/a");
  EXPECT_EQ(last(as["FREQUENCY"]), "49.98");
}

TEST_F(EmeterLineTest, TwoMetersOnOneLineAreBothPolledWithoutInterleaving) {
  auto a = driver<CE303Driver>(conf("1"));
  auto b = driver<CE304Driver>(conf("2"));
  auto as = bind(*a, available_value_names());
  auto bs = bind(*b, available_value_names());
  for (int round = 0; round < 3; ++round) {
    std::thread ta([&] { a->update(); });
    std::thread tb([&] { b->update(); });
    ta.join();
    tb.join();
  }
  EXPECT_EQ(a->protocol()->lock(), b->protocol()->lock());
  EXPECT_EQ(as["VOLTAGE_A"]->values(), (std::vector<Json::Value>{"230.1", "230.1", "230.1"}));
  EXPECT_EQ(bs["VOLTAGE_A"]->values(), (std::vector<Json::Value>{"230.12", "230.12", "230.12"}));
  // Every frame arrived whole: 3 x (8 + 16) requests, none garbled.
  EXPECT_EQ(requests().size(), 3u * 24u);
  EXPECT_EQ(log_->count("Can't get value VOLTAGE_A"), 0u);
}

// The CE303 family as the monitor runs it: the host's device-manager service builds the
// driver of each entry of ['devices', 'ce303', 'devices'] and polls with the real clock,
// so the period paces the cycles. Two lines, each with its own simulator whose meter 1
// gives its own voltage, so the sensor's value tells which line the driver polls.
class EmeterFamilyTest : public devices::testing::DeviceFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    t["uart"]["serial485.4"]["name"] = a_->tty();
    Json::Value m1 = J(R"({"address": "1", "bytesize": 8, "parity": "N", "timeout": 0.3, "echo": false})");
    m1["period"] = 3600;  // no second cycle within the test unless the period changes
    t["devices"]["ce303"]["devices"]["m1"] = m1;
    return t;
  }
  static Json::Value meters_of_line(const char* voltage_a) {
    Json::Value m = J(kMeters);
    m["meters"]["1"]["groups"]["4001"][0] = voltage_a;
    return m;
  }
  void SetUp() override {
    ASSERT_TRUE(a_->started());
    ASSERT_TRUE(b_->started());
    DeviceFixture::SetUp();
    family_ = std::make_shared<host::SerialDeviceManager>(*service_, kCe303Table,
                                                          host::SerialDeviceManager::factory_of<CE303Driver>());
    service_->add_manager(family_);
    service_->prepare();
    service_->register_sensor(voltage_);
    service_->start();
  }
  void TearDown() override {
    DeviceFixture::TearDown();
    a_.reset();
    b_.reset();
    testsupport::remove_tree(dir_a_);
    testsupport::remove_tree(dir_b_);
  }
  // Polling cycles a line has seen: each begins with the meter's identification request.
  static size_t cycles(const SimLine& line) {
    size_t n = 0;
    for (const std::string& r : line.requests()) n += r == hex("/?1!\r\n");
    return n;
  }
  Json::Value voltage() const {
    auto v = voltage_->values();
    return v.empty() ? Json::Value("<none>") : v.back();
  }

  const sentrel::ConfigPath kCe303Table{"devices", "ce303", "devices"};
  const std::string dir_a_ = testsupport::make_temp_dir("emeter_line_a");
  const std::string dir_b_ = testsupport::make_temp_dir("emeter_line_b");
  std::unique_ptr<SimLine> a_ = std::make_unique<SimLine>(dir_a_, meters_of_line("230.1"));
  std::unique_ptr<SimLine> b_ = std::make_unique<SimLine>(dir_b_, meters_of_line("231.5"));
  std::shared_ptr<host::SerialDeviceManager> family_;
  std::shared_ptr<FakeSensor> voltage_ = std::make_shared<FakeSensor>("u", "m1", "VOLTAGE_A");
};

TEST_F(EmeterFamilyTest, AMovedLineAndAChangedPeriodTakeEffectAtOnce) {
  ASSERT_TRUE(testsupport::wait_until([&] { return voltage() == "230.1"; })) << voltage();
  EXPECT_EQ(cycles(*b_), 0u);

  // Another port's record: the family is left as it is.
  const devices::DriverPtr first = family_->driver("m1");
  ASSERT_TRUE(confstore().write_config({"uart", "serial232.0"}, J(R"({"name": "/dev/null"})")));
  EXPECT_EQ(family_->driver("m1"), first);

  // The port's record names another tty: the driver polls the new line from now on.
  ASSERT_TRUE(confstore().write_config({"uart", "serial485.4", "name"}, b_->tty()));
  EXPECT_TRUE(testsupport::wait_until([&] { return voltage() == "231.5"; })) << voltage();
  EXPECT_EQ(std::dynamic_pointer_cast<devices::BaseSerialDriver>(family_->driver("m1"))->tty(), b_->tty());

  // A period of a tenth of a second replaces the hour: cycles follow one another.
  ASSERT_TRUE(confstore().write_config({"devices", "ce303", "devices", "m1", "period"}, 0.1));
  const size_t after_change = cycles(*b_);
  EXPECT_TRUE(testsupport::wait_until([&] { return cycles(*b_) >= after_change + 3; }))
      << cycles(*b_) << " cycles on the new line";
  // The old line is left alone for good: nothing more reaches it while the new one is
  // polled three times again.
  const size_t on_a = a_->requests().size();
  const size_t on_b = cycles(*b_);
  EXPECT_TRUE(testsupport::wait_until([&] { return cycles(*b_) >= on_b + 3; }));
  EXPECT_EQ(a_->requests().size(), on_a);
  EXPECT_EQ(voltage(), "231.5");
}

}  // namespace
}  // namespace emeter
