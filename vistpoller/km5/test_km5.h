// What the KM-5 driver tests share: a KM5 whose exchanges go to a function instead of the
// port (scripted frames, or metersim's KM-5 meter answering in the same process), a
// private CTL_ROOT with the meter's folders, the daemon clock, and a reply builder that
// closes frames with its own XOR and sum.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "common/syspaths.h"
#include "standins/metersim/km5.h"
#include "standins/metersim/sim_clock.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5.h"

namespace km5test {

typedef std::vector<uint8_t> Bytes;

// A reply as the meter sends it: address echo, `code`, data, XOR, sum.
inline Bytes reply(const Bytes& request, uint8_t code, const Bytes& data) {
  Bytes f(request.begin(), request.begin() + 4);
  f.push_back(code);
  f.insert(f.end(), data.begin(), data.end());
  uint8_t x = 0, s = 0;
  for (uint8_t b : f) x ^= b, s = static_cast<uint8_t>(s + b);
  f.push_back(x);
  f.push_back(s);
  return f;
}
inline Bytes reply(const Bytes& request, const Bytes& data) { return reply(request, request[4], data); }

inline Bytes floatBytes(float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}

class TestKM5 : public KM5 {
 public:
  TestKM5(const std::string& id, bool km56i = false, bool att = false) : KM5(id, km56i, att) {}
  // The answer to one request frame; an empty answer is silence.
  std::function<Bytes(const Bytes&)> answer;
  std::vector<Bytes> sent;

 protected:
  void exchange(const uint8_t* frame, ExchangeReply& out) override {
    const Bytes request(frame, frame + km5::kFrameSize);
    sent.push_back(request);
    Bytes a = answer ? answer(request) : Bytes();
    if (a.size() > static_cast<size_t>(km5::kReplyCapacity)) a.resize(km5::kReplyCapacity);
    out.length = static_cast<int>(a.size());
    out.bytes = a;
    if (!a.empty()) out.bytes.resize(km5::kReplyCapacity);
  }
};

// Local time of a date in the tests' zone.
inline int64_t localTime(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
  t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

class Km5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "MSK-3", 1);
    tzset();
    syspaths::set_root(dir.path());
    clearArchives();
    for (int n = 1; n <= 6; ++n) base::make_dirs(dir.path() + "/tmp/u/" + std::to_string(n) + "/tc_items");
    vist::setClock([this] { return clock; });
    vist::setSleeper([this](unsigned s) { clock += s; });
  }
  void TearDown() override {
    driver.reset();
    syspaths::set_root("");
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
  }
  // The meter's archive tree as new: no archive file, no walk's state.
  void clearArchives() {
    std::error_code ignored;
    std::filesystem::remove_all(dir.path() + "/mnt/storage/u", ignored);
    for (int n = 1; n <= 6; ++n) base::make_dirs(dir.path() + "/mnt/storage/u/" + std::to_string(n) + "/tc_archives");
  }
  // A driver for uuid "u" with the given serial and heat systems.
  TestKM5& make(uint32_t serial = 1234, int systems = 1, bool km56i = false, bool att = false) {
    driver.reset(new TestKM5("u", km56i, att));
    driver->tc_sernum = serial;
    driver->subsystem_count = systems;
    driver->tc_parity = 2;
    return *driver;
  }
  // metersim's meter answers on the driver's exchanges, its clock the daemon's (plus
  // meterAhead).
  void attachMeter(metersim::MeterOptions options) {
    simClock = metersim::Clock(metersim::Clock::Mode::Fixed, static_cast<time_t>(clock + meterAhead));
    options.clock = &simClock;
    meter.reset(new metersim::Km5Meter(options));
    driver->answer = [this](const Bytes& request) {
      simClock = metersim::Clock(metersim::Clock::Mode::Fixed, static_cast<time_t>(clock + meterAhead));
      if (metersim::km5::AddressOf(request) != meterAddress) return Bytes();
      return meter->Answer(request);
    };
  }
  std::string item(const std::string& name, int n = 1) {
    std::ifstream in(dir.path() + "/tmp/u/" + std::to_string(n) + "/tc_items/" + name);
    std::string s;
    std::getline(in, s);
    return s;
  }
  bool hasItem(const std::string& name, int n = 1) {
    return std::ifstream(dir.path() + "/tmp/u/" + std::to_string(n) + "/tc_items/" + name).good();
  }
  std::vector<std::string> archive(const std::string& code, int n = 1) {
    std::ifstream in(dir.path() + "/mnt/storage/u/" + std::to_string(n) + "/tc_archives/" + code);
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    return lines;
  }

  TempDir dir;
  int64_t clock = localTime(2024, 10, 5, 13, 20, 0);
  int64_t meterAhead = 0;  // how far the simulated meter's clock runs ahead of the daemon's
  metersim::Clock simClock;
  int meterAddress = 1234;
  std::unique_ptr<metersim::Km5Meter> meter;
  std::unique_ptr<TestKM5> driver;
};

}  // namespace km5test
