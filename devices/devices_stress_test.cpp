// Stress of the device framework's threads (also run under ThreadSanitizer, see
// `make test-tsan-devices`): rebuilds on the event consumer thread while other threads
// register and unregister sensors and the drivers poll, hand values to sensors and stop.
// At the end no thread of the framework is left.
#include <dirent.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "devices/serial_device_family.h"
#include "devices/testing/device_fixture.h"
#include "devices/thread_reaper.h"
#include "tests/support/wait_until.h"

namespace devices {
namespace {

using testing::FakeSensor;
using testing::J;

const sentrel::ConfigPath kFam{"devices", "fam", "devices"};

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Polls without a line: every cycle hands a counter to the sensors of "v".
class CountingDriver : public BaseSerialDriver {
 public:
  using BaseSerialDriver::BaseSerialDriver;
  std::vector<std::string> available_value_names() const override { return {"v", "w"}; }
  void update() override { update_value("v", Json::Int64(++n_)); }

 private:
  std::int64_t n_ = 0;
};

class DevicesStressTest : public testing::DeviceFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    Json::Value devs(Json::objectValue);
    for (int i = 0; i < 6; ++i)
      devs["d" + std::to_string(i)] = J(R"({"period": 0.002, "port_alias": "serial485.4"})");
    t["devices"]["fam"]["devices"] = devs;
    return t;
  }
};

TEST_F(DevicesStressTest, RebuildsRegistrationsAndPollingTogether) {
  const size_t baseline = thread_count();
  auto fam = std::make_shared<host::SerialDeviceManager>(
      *service_, kFam, host::SerialDeviceManager::factory_of<CountingDriver>());
  service_->add_manager(fam);
  service_->start();

  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<FakeSensor>> sensors;
  for (int i = 0; i < 24; ++i)
    sensors.push_back(std::make_shared<FakeSensor>("s" + std::to_string(i),
                                                   "d" + std::to_string(i % 7), i % 2 ? "v" : "w"));
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(w);
      while (!done) {
        auto& s = sensors[rng() % sensors.size()];
        if (rng() % 2)
          fam->register_sensor(s);
        else
          fam->unregister_sensor(s);
        fam->get_sensors_by_device("d" + std::to_string(rng() % 7));
        fam->get_device_name("d" + std::to_string(rng() % 7));
      }
    });
  }
  // Rebuilds: each confirmed write below reaches the family on the consumer thread.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(confstore().write_config({"devices", "fam", "devices", "d" + std::to_string(i % 6), "period"},
                                         0.001 * (1 + i % 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  for (auto& t : workers) t.join();

  // Values flowed to sensors bound to "v".
  size_t got = 0;
  for (auto& s : sensors) got += s->values().size();
  EXPECT_GT(got, 0u);

  service_->stop();
  EXPECT_EQ(ThreadReaper::instance().pending(), 0u);
  // A joined thread can still be listed for a moment while it finishes exiting (under
  // qemu-user for longer): wait for the list to settle.
  EXPECT_TRUE(testsupport::wait_until([&] { return thread_count() == baseline; }, std::chrono::seconds(5)))
      << thread_count() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace devices
