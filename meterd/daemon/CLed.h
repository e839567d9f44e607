// CLed: blinks one board LED (a file under /proc/leds) from a thread of its own.
//
// SwichLED(true) only asks for a blink; the LED thread writes "1", keeps the LED lit for
// the blink time, writes "0", and rests 10 ms before the next blink. Requests made before
// a blink begins merge into it; one made while the LED is lit gives one more blink. A
// file that cannot be opened makes every blink a silent no-op. The thread sleeps on a
// condition variable while no blink is wanted.
//
// SwichLED may be called from any thread; the owner calls Start and deletes the object.
#pragma once

#include <string>

#include "meterd/daemon/myThread.h"

class CLed : public myThreadAttached {
 public:
  CLed(const char* path, unsigned usecs);
  ~CLed() override;

  void SwichLED(bool on);
  void functionThread(myThreadAttached* self) override;

 private:
  void write_state(char c);

  std::string m_path;
  int m_fd = -1;
  unsigned m_blinkUsecs;
  bool m_pending = false;  // guarded by m_waitMutex
};
