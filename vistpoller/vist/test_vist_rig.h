// Test rig of the VIST driver: HCD_VIST drivers on one pseudo-terminal, metersim's "vis-t"
// meters on the far end (in this process), a temporary root with the meters' folders, TZ=UTC,
// a fixed meter clock and an injected daemon clock. The driver's end of the line has a read
// time-out of 0.1 s so that each exchange is short.
#pragma once

#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_line.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/vist/HCD_VIST.h"

// 2026-06-25 12:15:30 UTC.
const time_t kVistRigStart = 1782389730;

class VistRig {
 public:
  VistRig() {
    setenv("TZ", "UTC", 1);
    tzset();
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    // A reply ends when the line stays quiet for VTIME: the daemon's 0.5 s would make every
    // exchange slow, and 0.1 s lost replies to a simulator thread that a loaded machine
    // left waiting that long (its late reply then answered the next request).
    t.c_cc[VTIME] = 2;
    t.c_cc[VMIN] = 0;
    tcsetattr(slave, TCSANOW, &t);
    meterClock = metersim::Clock(metersim::Clock::Mode::Fixed, kVistRigStart);
    daemonNow = kVistRigStart;
    vist::setClock([this] { return daemonNow; });
    base::make_dirs(root.path("/tmp"));
  }
  ~VistRig() {
    if (line) line->Stop();
    vist::setClock(nullptr);
    close(master);
    close(slave);
  }

  // A meter at `address` (its serial 100000 + address) with the simulator's options.
  void addMeter(int address, int version = 0, int systems = 0, int hours = 6) {
    if (!line) line.reset(new metersim::Line(*metersim::FindMake("vis-t"), master, metersim::LineOptions()));
    metersim::MeterOptions o;
    o.address = address;
    o.clock = &meterClock;
    o.version = version;
    o.systems = systems;
    o.hours = hours;
    line->AddMeter(address, metersim::FindMake("vis-t")->NewMeter(o));
  }
  void addFault(const std::string& rule) {
    metersim::FaultRule r;
    std::string error;
    if (metersim::ParseFault(rule, &r, &error)) line->AddFault(r);
  }
  void start() { line->Start(); }

  // A driver for the meter at `address`, its folders made, on the rig's line.
  std::unique_ptr<HCD_VIST> driver(const std::string& uuid, int address) {
    for (int n = 1; n <= 6; ++n) {
      const std::string s = std::to_string(n);
      base::make_dirs(root.path("/tmp/" + uuid + "/" + s + "/tc_items"));
      for (const char* d : {"tc_archives", "tmp_archives", "tc_tmp_archives"})
        base::make_dirs(root.path("/mnt/storage/" + uuid + "/" + s + "/" + d));
    }
    std::unique_ptr<HCD_VIST> d(new HCD_VIST(uuid));
    d->tc_sernum = static_cast<uint32_t>(address);
    d->tty_fd = slave;
    return d;
  }

  std::string item(const std::string& uuid, int n, const std::string& name) {
    return read_file(root.path("/tmp/" + uuid + "/" + std::to_string(n) + "/tc_items/" + name));
  }
  bool hasItem(const std::string& uuid, int n, const std::string& name) {
    return access(root.path("/tmp/" + uuid + "/" + std::to_string(n) + "/tc_items/" + name).c_str(), F_OK) == 0;
  }
  std::string archive(const std::string& uuid, int n, const std::string& dir, const std::string& code) {
    return read_file(root.path("/mnt/storage/" + uuid + "/" + std::to_string(n) + "/" + dir + "/" + code));
  }
  // The driver's log, a line each, without the time stamps ("dd/mm/yy hh:mm:ss.mmm : ").
  std::vector<std::string> logLines(const std::string& uuid) {
    std::vector<std::string> out;
    const std::string text = read_file(root.path("/tmp/uni_logs." + uuid + ".txt"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      static const std::regex kStamp("^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} : ");
      line = std::regex_replace(line, kStamp, "", std::regex_constants::format_first_only);
      out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  static size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  testsupport::TempRoot root;
  int master = -1, slave = -1;
  metersim::Clock meterClock;
  int64_t daemonNow = 0;
  std::unique_ptr<metersim::Line> line;
};
