// Test rig: one simulated meter on the far end of a socat pair, and libmodbus's RTU client
// on the near end, so that a make's frames are checked by an implementation that is not
// ours. The clock stands at 2026-06-25 12:15:30 (TZ=UTC).
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include <memory>

#include "tests/support/test_pty.h"
#include "tests/support/test_tempdir.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"

class LibmodbusRig {
 public:
  LibmodbusRig(const metersim::Make& make, int address, metersim::MeterOptions o = metersim::MeterOptions()) {
    setenv("TZ", "UTC", 1);
    tzset();
    pair_.reset(new SocatPair(dir_.path()));
    fd_ = open(pair_->b.c_str(), O_RDWR | O_NOCTTY);
    metersim::SetRawLine(fd_, 9600);
    o.address = address;
    o.clock = &clock;
    line_.reset(new metersim::Line(make, fd_, metersim::LineOptions()));
    line_->AddMeter(address, make.NewMeter(o));
    line_->Start();
    ctx = modbus_new_rtu(pair_->a.c_str(), 9600, 'N', 8, 1);
    connected = ctx && modbus_connect(ctx) == 0;
    if (connected) modbus_set_slave(ctx, address), modbus_set_response_timeout(ctx, 2, 0);
  }
  ~LibmodbusRig() {
    if (ctx) modbus_close(ctx), modbus_free(ctx);
    line_->Stop();
    if (fd_ >= 0) close(fd_);
  }
  metersim::Meter& meter(int address) { return *line_->MeterAt(address); }

  const metersim::Clock clock{metersim::Clock::Mode::Fixed, metersim::ParseLocalTime("2026-06-25T12:15:30")};
  modbus_t* ctx = nullptr;
  bool connected = false;

 private:
  TempDir dir_;
  std::unique_ptr<SocatPair> pair_;
  int fd_ = -1;
  std::unique_ptr<metersim::Line> line_;
};
