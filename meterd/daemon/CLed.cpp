/*
 * A request is only a flag set under m_waitMutex and a wake; the LED thread takes the flag and
 * does the lit and dark writes itself.
 */
#include "meterd/daemon/CLed.h"

#include <fcntl.h>
#include <unistd.h>

CLed::CLed(const char* path, unsigned usecs) : m_path(path), m_blinkUsecs(usecs) {
  m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  write_state('0');
}

CLed::~CLed() {
  // Stop comes before the write and the close because the LED thread uses the same descriptor.
  Stop();
  write_state('0');
  if (m_fd >= 0) close(m_fd);
}

void CLed::write_state(char c) {
  if (m_fd >= 0) {
    ssize_t n = ::write(m_fd, &c, 1);
    (void)n;  // a lost LED state is of no consequence
  }
}

void CLed::SwichLED(bool on) {
  if (!on) return;
  {
    std::lock_guard<std::mutex> g(m_waitMutex);
    m_pending = true;
  }
  Wake();
}

void CLed::functionThread(myThreadAttached*) {
  for (;;) {
    if (!WaitUntil([this] { return m_pending; })) return;
    write_state('1');
    {
      std::lock_guard<std::mutex> g(m_waitMutex);
      m_pending = false;
    }
    const bool go_on = WaitUsec(m_blinkUsecs);
    // Written before go_on is tested, so an interrupted blink still ends dark.
    write_state('0');
    if (!go_on || !WaitUsec(10000)) return;
  }
}
