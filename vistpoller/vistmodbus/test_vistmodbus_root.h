// Test fixture of the VIST-Modbus driver tests: a temporary root with the folders main
// makes at start-up for the meter "m" (heat systems 1 to 3), TZ=UTC, and the clock hooks
// put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "common/syspaths.h"
#include "tests/support/test_tempdir.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"

class VistModbusRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    syspaths::set_root(dir.path());
    for (int n = 1; n <= 6; ++n) {
      base::make_dirs(dir.path() + "/tmp/m/" + std::to_string(n) + "/tc_items");
      for (const char* d : {"tc_archives", "tmp_archives", "tc_tmp_archives"})
        base::make_dirs(dir.path() + "/mnt/storage/m/" + std::to_string(n) + "/" + d);
    }
  }
  void TearDown() override {
    driver.reset();
    syspaths::set_root("");
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
  }
  HCD_VISTmodbus& make() {
    driver.reset(new HCD_VISTmodbus("m"));
    return *driver;
  }
  std::string item(int n, const std::string& name) {
    return read_file(dir.path() + "/tmp/m/" + std::to_string(n) + "/tc_items/" + name);
  }
  bool hasItem(int n, const std::string& name) {
    return path_exists(dir.path() + "/tmp/m/" + std::to_string(n) + "/tc_items/" + name);
  }
  std::string archive(int n, const std::string& d, const std::string& code) {
    return read_file(dir.path() + "/mnt/storage/m/" + std::to_string(n) + "/" + d + "/" + code);
  }

  TempDir dir;
  std::unique_ptr<HCD_VISTmodbus> driver;
};
