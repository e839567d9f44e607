/*
 * Runs the OneWire reader against a live owserver, once with several reads queued together and
 * once across a server stop and restart. Each test starts its server first, takes real device
 * paths from it, then builds and starts the reader from the fixture's settings. A read yields an
 * optional string, and an empty one means that no value was obtained.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sensors/OneWire/onewire_reader.h"
#include "tests/integration/onewire/owserver_fixture.h"

namespace {

using namespace std::chrono_literals;

class ReaderOwserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.read_delay = 50ms;
    settings_.read_limit = 10s;
    // A plain number of seconds, unlike the two durations above.
    settings_.offline_timeout = 0.5;
  }
  onewire::OneWireReader::Settings settings_;
  host::log::Logger* logger_ = &host::log::get_logger("onewiretpl");
};

TEST_F(ReaderOwserverTest, OneCycleKeepsEveryValueApart) {
  owtest::OwServer server("28,3A");
  auto devs = server.devices();
  ASSERT_EQ(devs.size(), 2u);
  // Relies on owdir listing the 28 device before the 3A one.
  const std::string t = "/" + devs[0], r = "/" + devs[1];
  onewire::OneWireReader reader(settings_, logger_);
  reader.start();
  // Several reads queued together: one-character relay values must not run together.
  std::vector<std::string> paths = {t + "/temperature", r + "/sensed.A", r + "/PIO.A",
                                    r + "/sensed.A", "/28.000000000000/temperature"};
  // Each read blocks its own thread, so the requests can wait in the reader together. The futures
  // keep the order of `paths`, so got[i] answers paths[i].
  std::vector<std::future<std::optional<std::string>>> f;
  for (const auto& p : paths)
    f.push_back(std::async(std::launch::async, [&reader, p] { return reader.read(p); }));
  std::vector<std::optional<std::string>> got;
  for (auto& x : f) got.push_back(x.get());
  ASSERT_TRUE(got[0].has_value());
  EXPECT_NO_THROW(std::stod(*got[0]));
  // Two values run together, such as "01", would match neither choice; indexes 1 and 3 ask for the
  // same path and both need an answer.
  for (int i : {1, 2, 3}) {
    ASSERT_TRUE(got[i].has_value()) << paths[i];
    EXPECT_THAT(*got[i], ::testing::AnyOf("0", "1")) << paths[i];
  }
  EXPECT_FALSE(got[4].has_value());  // no such device
  reader.stop();
}

TEST_F(ReaderOwserverTest, DeadServerNeverHangsAndTheReaderRecovers) {
  owtest::OwServer server("28");
  const std::string path = "/" + server.devices().at(0) + "/temperature";
  // Lowered before the reader is built, so that the failing read ends well within the 5 s checked
  // below.
  settings_.read_limit = 1500ms;
  onewire::OneWireReader reader(settings_, logger_);
  reader.start();
  ASSERT_TRUE(reader.read(path).has_value());
  server.stop();
  std::this_thread::sleep_for(600ms);  // past the offline timeout of the cached value
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader.read(path).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Same port and same path as before: the running reader has to find the server again without
  // being rebuilt.
  server.restart("28");
  EXPECT_TRUE(reader.read(path).has_value());
  reader.stop();
}

}  // namespace
