// The host's relay taker against a real owserver (--tester): relay actions switch the
// 1-Wire relay found by alias, sequences play their pairs, a newer action replaces a
// running sequence, and stop() ends one at once.
#include "sensors/OneWire/relay_taker.h"

#include <gtest/gtest.h>

#include <thread>

#include "sentrel/events.h"
#include "sensors/testing/hub_fixture.h"
#include "services/onewire/onewire_monitor.h"
#include "sensors/OneWire/onewire_sensor.h"
#include "tests/integration/onewire/owserver_fixture.h"
#include "sensors/OneWire/sensor_w1.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Each test starts with the sensors already found, the bus monitor stopped and a running taker.
// Its results are read back as log lines of the "relaytaker" logger.
class RelayTakerTest : public sensors::testing::HubFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = HubFixture::initial_tree();
    t["1w"]["enabled"] = true;
    return t;
  }
  void SetUp() override {
    HubFixture::SetUp();
    host::register_w1_sensor_classes(host::sensor_classes());
    sm_.sensman = hub_.get();
    sm_.queue_event = queue_event_.get();
    sm_.queue_action = queue_action_.get();
    log_ = std::make_shared<host::log::MemoryHandler>();
    host::log::get_logger("relaytaker").add_handler(log_);
    host::log::get_logger("relaytaker").set_level(host::log::INFO);
    // The bus monitor gives the tester's devices their sensors: OW28.001 and OW3A.002.
    services::ServiceOneWireMonitor::Settings s;
    s.monitor_delay = 100ms;
    monitor_ = std::make_unique<services::ServiceOneWireMonitor>(sm_, s);
    monitor_->start();
    // Waits at most 200 x 50 ms = 10 s and does not fail on a timeout, so each test asserts the
    // count of two sensors first.
    for (int i = 0; i < 200 && hub_->list_sensor_ids().size() < 2; ++i)
      std::this_thread::sleep_for(50ms);
    // The sensors stay in the hub after the monitor stops; the taker looks up its relays there.
    monitor_->stop();
    taker_ = std::make_shared<host::RelayTaker>(*queue_action_, *hub_);
    taker_->start();
  }
  void TearDown() override {
    // The taker stops first, while its log handler and the sensors are still in place. After a
    // test that stopped it already this is a second stop().
    taker_->stop();
    host::log::get_logger("relaytaker").remove_handler(log_);
    for (const auto& id : hub_->list_sensor_ids()) hub_->get_sensor_by_id(id)->stop();
    sensors::OneWireSensor::shutdown_reader();
    HubFixture::TearDown();
  }
  Lines lines() {
    Lines out;
    for (const auto& r : log_->records()) out.push_back(r.msg);
    return out;
  }
  // Gives up after about 2 s and returns what there is, so a missing line shows up in the caller's
  // comparison.
  Lines wait_for_lines(size_t n) {
    for (int i = 0; i < 200 && log_->records().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return lines();
  }
  // `json` holds [on time, off time] pairs; `final_state` is switched once after the last pair.
  static sentrel::MessagePtr sequence(const std::string& json, int final_state) {
    Json::Value seq;
    std::istringstream(json) >> seq;
    return std::make_shared<sentrel::EventRelaySequence>("SensorW1relay", seq, "OW3A.002",
                                                         final_state);
  }

  // Declared before the monitor and the taker, so it is up before either exists and is destroyed
  // after both.
  owtest::OwServer server_{"28,3A"};
  host::ServiceManager sm_;
  std::unique_ptr<services::ServiceOneWireMonitor> monitor_;
  std::shared_ptr<host::RelayTaker> taker_;
  std::shared_ptr<host::log::MemoryHandler> log_;
};

TEST_F(RelayTakerTest, SequencesPlayTheirPairsThenTheFinalState) {
  ASSERT_EQ(hub_->list_sensor_ids().size(), 2u);
  // Negative durations count as 0.
  queue_action_->put(sequence("[[60, -5], [0, 40]]", 0));
  queue_action_->consume(false);
  const std::string on = "relay OW3A.002 switched on", off = "relay OW3A.002 switched off";
  // Two pairs give on, off, on, off; the fifth line is the final state 0, logged even though the
  // relay is already off.
  EXPECT_EQ(wait_for_lines(5), (Lines{on, off, on, off, off}));

  log_->clear();
  queue_action_->put(std::make_shared<sentrel::EventRelay>("SensorW1relay", 1, "OW3A.002"));
  queue_action_->put(std::make_shared<sentrel::EventRelay>("SensorW1temperature", 1, "OW28.001"));
  // The result is read without waiting, so both actions must be carried out before consume()
  // returns.
  queue_action_->consume(false);
  EXPECT_EQ(lines(), (Lines{on, "relay OW28.001: not a 1-Wire relay"}));
}

TEST_F(RelayTakerTest, ANewerActionReplacesASequenceAndStopEndsOneAtOnce) {
  ASSERT_EQ(hub_->list_sensor_ids().size(), 2u);
  const std::string on = "relay OW3A.002 switched on";
  taker_->take(*sequence("[[10000, 10000]]", 0));
  // Waiting for the first "on" makes sure the sequence is inside its long on time when the next
  // action arrives.
  EXPECT_EQ(wait_for_lines(1), (Lines{on}));
  const auto t0 = std::chrono::steady_clock::now();
  taker_->take(sentrel::EventRelay("SensorW1relay", 1, "OW3A.002"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The second "on" is the new action's own; a sequence that played on would have put an "off"
  // between them.
  EXPECT_EQ(lines(), (Lines{on, on})) << "the sequence ended without its off time";

  taker_->take(*sequence("[[10000, 0]]", 1));
  EXPECT_EQ(wait_for_lines(3).size(), 3u);
  const auto t1 = std::chrono::steady_clock::now();
  taker_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
  // Leaves time for a late line: two earlier ones plus this sequence's "on" make 3, and a final
  // state would be a fourth.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines().size(), 3u) << "no final state after stop()";
}

}  // namespace
