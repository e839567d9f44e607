// The rig of the meter end-to-end tests: the configuration service stand-in, a socat
// line, metersim on its far end (fixed meter clock, TZ=UTC), meterd, a private root.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "tests/integration/meterd/test_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "tests/support/wait_until.h"

inline constexpr char kClock[] = "2026-06-25T12:15:30";

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The names of the files in `dir`.
inline std::vector<std::string> file_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_type == DT_REG) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class MeterE2E : public ::testing::Test {
 protected:
  ~MeterE2E() override {
    if (here_) here_->Stop();
    if (here_fd_ >= 0) close(here_fd_);
  }
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    mkdir(root("").c_str(), 0755);
    mkdir(root("/tmp").c_str(), 0755);
    line_.reset(new SocatPair(tmp_.path()));
  }

  std::string root(const std::string& p) const { return tmp_.path() + "/root" + p; }
  std::string item(const std::string& id, int system, const std::string& name) const {
    return read_file(root("/tmp/" + id + "/" + std::to_string(system + 1) + "/tc_items/" + name));
  }
  std::string archive(const std::string& id, int system, const std::string& name) const {
    return read_file(root("/mnt/storage/" + id + "/" + std::to_string(system + 1) + "/tc_archives/" + name));
  }
  static time_t at(const char* text) { return metersim::ParseLocalTime(text); }

  // `extra`: further metersim options ("--echo", "--log FILE", ...).
  void start_meter(const std::string& make, const std::string& addresses, std::vector<std::string> faults = {},
                   const std::string& clock = std::string("fixed:") + kClock,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {METERSIM_BINARY, "--make", make, "--line", line_->b, "--addr", addresses,
                                     "--clock", clock, "--hours", "6", "--days", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& f : faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    sim_.reset(new Process(args, {"TZ=UTC"}, tmp_.path() + "/sim.out", tmp_.path() + "/sim.err"));
    ASSERT_TRUE(testsupport::wait_until([&] { return sim_->err().find("metersim: ") != std::string::npos; }, std::chrono::seconds(20))) << sim_->err();
  }

  // metersim with several makes on the line: `makes` holds each "--make KEY --addr N ..."
  // group, `line` the line's own settings beside the clock (faults, "--log FILE").
  void start_line(const std::vector<std::string>& makes, const std::vector<std::string>& line = {},
                  const std::string& clock = std::string("fixed:") + kClock) {
    std::vector<std::string> args = {METERSIM_BINARY, "--line", line_->b, "--clock", clock, "--hours", "6", "--days", "3"};
    args.insert(args.end(), line.begin(), line.end());
    args.insert(args.end(), makes.begin(), makes.end());
    sim_.reset(new Process(args, {"TZ=UTC"}, tmp_.path() + "/sim.out", tmp_.path() + "/sim.err"));
    ASSERT_TRUE(testsupport::wait_until([&] { return sim_->err().find("metersim: ") != std::string::npos; }, std::chrono::seconds(20))) << sim_->err();
  }

  // metersim's line in this process, so that a test can reach its meter. The rig keeps the
  // make: the line's thread uses it until the rig stops the line, after the test's body.
  template <class MakeType>
  metersim::Meter& start_meter_here(int address, int version = 0) {
    here_make_.reset(new MakeType);
    const metersim::Make& make = *here_make_;
    here_fd_ = open(line_->b.c_str(), O_RDWR | O_NOCTTY);
    metersim::SetRawLine(here_fd_, 9600);
    clock_ = metersim::Clock(metersim::Clock::Mode::Fixed, at(kClock));
    metersim::MeterOptions o;
    o.address = address;
    o.clock = &clock_;
    o.hours = 6;
    o.days = 3;
    o.version = version;
    here_.reset(new metersim::Line(make, here_fd_, metersim::LineOptions()));
    here_->AddMeter(address, make.NewMeter(o));
    here_->Start();
    return *here_->MeterAt(address);
  }

  // The archives written so far end at `hourly` and `daily` (local times), so that the
  // first cycle reads from there rather than the meter's whole depth.
  void seed_resume_points(const std::string& id, const char* hourly, const char* daily) {
    mkdir(root("/mnt").c_str(), 0755);
    mkdir(root("/mnt/storage").c_str(), 0755);
    mkdir(root("/mnt/storage/" + id).c_str(), 0755);
    write_file(root("/mnt/storage/" + id + "/timestamp_max_hourly"), std::to_string(at(hourly)));
    write_file(root("/mnt/storage/" + id + "/timestamp_max_daily"), std::to_string(at(daily)));
  }

  // One meter entry of the configuration service.
  std::string meter_settings(const std::string& id, const std::string& make, int serial, int systems,
                             const std::string& period = "3600") const {
    std::string s = "\"" + id + "\": {\"manufacturer\": \"" + make + "\", \"period_current\": \"" + period +
                    "\", \"serial\": \"" + std::to_string(serial) + "\", \"port_params\": {\"name\": \"" + line_->a +
                    "\", \"speed\": \"9600\"}, \"systems\": {";
    for (int i = 1; i <= systems; ++i)
      s += std::string(i > 1 ? ", " : "") + "\"system_" + std::to_string(i) + "_type\": \"1\"";
    return s + "}}";
  }

  void start_meterd(const std::string& settings, const std::vector<std::string>& ids) {
    write_file(tmp_.path() + "/settings.json", "{" + settings + "}");
    cfg_.reset(new Process({HMCONFIG_BINARY, tmp_.path() + "/settings.json", "0"}, {}, tmp_.path() + "/cfg.out",
                           tmp_.path() + "/cfg.err"));
    int port = 0;
    ASSERT_TRUE(testsupport::wait_until([&] { return sscanf(read_file(tmp_.path() + "/cfg.out").c_str(), "port %d", &port) == 1; }, std::chrono::seconds(20)));
    std::vector<std::string> args = {METERD_BINARY, "-e", "-v", "7"};
    for (const std::string& id : ids) {
      args.push_back("-i");
      args.push_back(id);
    }
    meterd_.reset(new Process(args, {"CTL_ROOT=" + root(""), "CTL_PORT_HMCONFIG=" + std::to_string(port), "TZ=UTC"},
                              tmp_.path() + "/meterd.out", tmp_.path() + "/meterd.err"));
  }

  // The resume point of `kind` ("hourly", "daily") as stored; empty before the first.
  std::string resume(const std::string& id, const char* kind) const {
    return read_file(root("/mnt/storage/" + id + "/timestamp_max_" + kind));
  }

  // The first cycle is over once the hourly resume point is written.
  bool first_cycle_done(const std::string& id, int seconds = 60) {
    return testsupport::wait_until([&] { return path_exists(root("/mnt/storage/" + id + "/timestamp_max_hourly")); }, std::chrono::seconds(seconds));
  }

  void stop() {
    if (meterd_) {
      meterd_->signal(SIGTERM);
      EXPECT_EQ(meterd_->wait(30), 0);
    }
  }

  static std::string item_text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.16g", v);
    return buf;
  }

  TempDir tmp_;
  std::unique_ptr<SocatPair> line_;
  metersim::Clock clock_;
  int here_fd_ = -1;
  std::unique_ptr<metersim::Make> here_make_;
  std::unique_ptr<metersim::Line> here_;
  std::unique_ptr<Process> sim_, cfg_, meterd_;
};
