/*
 * Exercises the thread base class through a body that does nothing but wait, then through the LED
 * blinker built on it. Log checks need a logger behind gl_pLog, so the first test installs one and
 * clears the pointer before that logger goes out of scope. The LED tests use an ordinary file as
 * the device, so its contents record each value written.
 */
#include "meterd/daemon/myThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "meterd/daemon/CLed.h"
#include "meterd/daemon/logger.h"
#include "tests/support/test_tempdir.h"

namespace {

class Waiter : public myThreadAttached {
 public:
  // Stop() has to join here: the thread writes the two flags below, and they are gone by the time
  // the base destructor runs.
  ~Waiter() override { Stop(); }
  void functionThread(myThreadAttached*) override {
    started = true;
    // Would wait 35 minutes (about the most a 32-bit long holds in microseconds): only a
    // stop ends it.
    ended_by_stop = !WaitUsec(2147L * 1000000);
  }
  std::atomic<bool> started{false}, ended_by_stop{false};
};

TEST(Thread, StopEndsALongWaitAndRestartIsRefused) {
  TempDir tmp;
  logger log((tmp.path() + "/log").c_str(), false);
  gl_pLog = &log;
  Waiter w;
  w.Stop();  // never started: nothing happens
  EXPECT_FALSE(w.IsRunning());
  ASSERT_TRUE(w.Start(&w, "first"));
  EXPECT_FALSE(w.Start(&w, "second"));
  EXPECT_EQ(w.ThreadName(), "first");
  while (!w.started) std::this_thread::yield();
  w.Stop();
  // Safe to read straight away, because Stop() returns only after the join.
  EXPECT_TRUE(w.ended_by_stop);
  EXPECT_FALSE(w.IsRunning());
  const std::string text = read_file(tmp.path() + "/log");
  EXPECT_NE(text.find("Crit: \033[1;35mA new thread \"first\" has been STARTED with PID = "), std::string::npos);
  EXPECT_NE(text.find("Crit: \033[1;31m\t====> Attempting to restart thread \"first\"!\033[0m"), std::string::npos);
  EXPECT_NE(text.find("Thread \"first\" (PID = "), std::string::npos);
  // After a stop the object may run again under a new name.
  ASSERT_TRUE(w.Start(&w, "again"));
  w.Stop();
  gl_pLog = nullptr;
}

TEST(Led, UnopenablePathBlinksSilently) {
  TempDir tmp;
  CLed led((tmp.path() + "/no/such/led").c_str(), 1000);
  ASSERT_TRUE(led.Start(&led, "led"));
  led.SwichLED(true);
  led.Stop();
  EXPECT_FALSE(path_exists(tmp.path() + "/no"));
}

TEST(Led, BlinkRequestedDuringBlinkGivesOneMore) {
  TempDir tmp;
  const std::string path = tmp.path() + "/led";
  {
    CLed led(path.c_str(), 200000);
    ASSERT_TRUE(led.Start(&led, "led"));
    led.SwichLED(true);
    // Gives up after about 500 ms; the comparison at the end then reports the failure.
    for (int i = 0; i < 100 && read_file(path) != "01"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    led.SwichLED(true);  // while lit
    for (int i = 0; i < 200 && read_file(path) != "01010"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_file(path), "010100");  // two blinks, and off when destroyed
}

}  // namespace
