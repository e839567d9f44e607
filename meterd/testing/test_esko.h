// Test rig of the ESKO drivers: a driver on a real serial connector over a
// pseudo-terminal, metersim's meter of the same make on the far end (in this process),
// a fixed meter clock, TZ=UTC, and a link clock without real pauses.
#pragma once

#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meterd/daemon/CJSONRPCConnector.h"
#include "meterd/daemon/CRSConnector.h"
#include "standins/metersim/esko_family.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "meterd/testing/test_family.h"

// A link clock whose sleeps are skipped but whose time runs with the wall clock, for
// links whose read deadlines wait on a real port.
class SkipLinkClock : public LinkClock {
 public:
  long long NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           slept;
  }
  void SleepMs(int ms) override { slept += ms; }
  long long slept = 0;
};

// What a test answers in place of the simulated meter: it sees each request frame and,
// when it returns true, `answer` (a whole frame) goes out instead of the meter's own.
typedef std::function<bool(const metersim::Bytes& request, metersim::Bytes* answer)> MeterScript;

// The rig's meter: the make's own, behind a script a test may set (on the test's thread,
// while the line thread answers).
class ScriptedMeter : public metersim::Meter {
 public:
  explicit ScriptedMeter(std::unique_ptr<metersim::Meter> real) : real_(std::move(real)) {}
  metersim::Bytes Answer(const metersim::Bytes& request) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      metersim::Bytes answer;
      if (script_ && script_(request, &answer)) return answer;
    }
    return real_->Answer(request);
  }
  metersim::Bytes ErrorAnswer(const metersim::Bytes& request) override { return real_->ErrorAnswer(request); }
  metersim::Bytes AnswerBefore(const metersim::Bytes& request) override { return real_->AnswerBefore(request); }
  void SetScript(MeterScript script) {
    std::lock_guard<std::mutex> g(mutex_);
    script_ = std::move(script);
  }
  metersim::Meter* Real() const { return real_.get(); }

 private:
  std::unique_ptr<metersim::Meter> real_;
  std::mutex mutex_;
  MeterScript script_;
};

template <class Driver, class LinkClockType = FakeLinkClock>
class EskoRig {
 public:
  // `key`: the make metersim simulates (the driver may be asked to read another make).
  // `portTimeoutMs`: how long one read of the driver's port waits.
  explicit EskoRig(const char* key, std::vector<std::string> faults = {}, int address = 5, int version = 0,
                   int portTimeoutMs = 1000, metersim::LineOptions lineOptions = metersim::LineOptions())
      : clock_(metersim::Clock::Mode::Fixed, ParseUtc("2026-06-25T12:15:30")), address_(address) {
    openpty(&master_, &slave_, name_, nullptr, nullptr);
    struct termios t;
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    make_ = metersim::FindMake(key);
    line_.reset(new metersim::Line(*make_, master_, lineOptions));
    metersim::MeterOptions o;
    o.address = address;
    o.clock = &clock_;
    o.version = version;
    meter_ = new ScriptedMeter(make_->NewMeter(o));
    line_->AddMeter(address, std::unique_ptr<metersim::Meter>(meter_));
    for (const std::string& f : faults) {
      metersim::FaultRule rule;
      std::string error;
      if (metersim::ParseFault(f, &rule, &error)) line_->AddFault(rule);
    }
    line_->Start();
    port_.reset(new CRSConnector({{"name", name_}, {"speed", "9600"}}, portTimeoutMs));
    rpc_.reset(new CJSONRPCConnector("m", 0));
    driver_.m_pJSONRPCConnector = rpc_.get();
    driver_.save_init_params({{"serial", std::to_string(address)}});
    driver_.SaveConnector(port_.get());
    driver_.LowLevelConnector()->SetClock(&linkClock_);
  }
  ~EskoRig() {
    line_->Stop();
    close(master_);
    close(slave_);
  }

  static time_t ParseUtc(const char* text) {
    setenv("TZ", "UTC", 1);
    tzset();
    return metersim::ParseLocalTime(text);
  }
  time_t MeterTime() const { return clock_.Now(); }
  // The make's own meter, as its class.
  template <class M>
  M& MeterAs() {
    return *static_cast<M*>(meter_->Real());
  }
  metersim::EskoMeter& Meter() { return MeterAs<metersim::EskoMeter>(); }
  void Script(MeterScript script) { meter_->SetScript(std::move(script)); }
  uint64_t Requests() const { return line_->Requests(); }
  std::string Archive(int system, const std::string& name) const {
    return read_file(root_.path("/mnt/storage/m/" + std::to_string(system + 1) + "/tc_archives/" + name));
  }

  FamilyRoot root_;  // first: the rig's files live under it
  metersim::Clock clock_;
  int address_;
  int master_ = -1, slave_ = -1;
  char name_[256] = {};
  const metersim::Make* make_ = nullptr;
  std::unique_ptr<metersim::Line> line_;
  ScriptedMeter* meter_ = nullptr;  // owned by the line
  std::unique_ptr<CRSConnector> port_;
  std::unique_ptr<CJSONRPCConnector> rpc_;
  LinkClockType linkClock_;
  Driver driver_;
};

// The keys of the system values of a family driver, in their order: identity (31 to 34)
// of each heat system, the scheme (38), the flow limits (51, 53, 52, 54) and, when the
// meter has them, the diameters (48, 49).
inline std::vector<std::string> SystemValueKeys(int systems, bool diameters) {
  std::vector<std::string> keys;
  auto each = [&](std::vector<int> params, int kind) {
    for (int s = 0; s < systems; ++s)
      for (int p : params) keys.push_back(std::to_string(p) + "/" + std::to_string(kind) + "/" + std::to_string(s));
  };
  each({31, 32, 33, 34}, 7), each({38}, 7), each({51, 53, 52, 54}, 9);
  if (diameters) each({48, 49}, 9);
  return keys;
}

const long kHour = 3600, kDay = 86400;

// How many records of a list are (param, kind), of system `system` or, when it is -1, of
// any system.
inline int CountOf(const std::list<OneParameterFromHCD>& v, int param, int kind, int system = -1) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const OneParameterFromHCD& p) {
    return p.param == param && p.type == kind && (system < 0 || p.system == system);
  }));
}

// The records of a list as "param/kind/system" keys, in list order.
inline std::vector<std::string> Keys(const std::list<OneParameterFromHCD>& values) {
  std::vector<std::string> keys;
  for (const auto& p : values)
    keys.push_back(std::to_string(p.param) + "/" + std::to_string(p.type) + "/" + std::to_string(p.system));
  return keys;
}

// The value text of the first record of (param, kind, system), or "?".
inline std::string ValueOf(const std::list<OneParameterFromHCD>& values, int param, int kind, int system) {
  for (const auto& p : values)
    if (p.param == param && p.type == kind && p.system == system) return p.value;
  return "?";
}

// The link faults of the Modbus ASCII makes while a driver identifies its meter: silence
// through the five attempts and an answer from another address lose the meter; a wrong
// LRC, noise before the frame and a second ":" inside it cost one attempt each, and
// `expectIdentified` then checks what init read.
template <class Rig>
void ExpectLinkFaultsWhileIdentifying(const std::function<Rig*(std::vector<std::string>)>& newRig,
                                      const std::function<void(Rig&)>& expectIdentified) {
  {
    std::unique_ptr<Rig> rig(newRig({"silence:count=0"}));
    EXPECT_THROW(rig->driver_.init(), CDisconnectException);
    EXPECT_EQ(rig->Requests(), 5u);
  }
  {
    std::unique_ptr<Rig> rig(newRig({"address"}));
    EXPECT_THROW(rig->driver_.init(), CDisconnectException);
  }
  {
    std::unique_ptr<Rig> rig(newRig({"checksum", "noise:from=2", "colon:from=3"}));
    rig->driver_.init();
    expectIdentified(*rig);
  }
}
