// Test support: a call that must not block on a FIFO planted in its way.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace testsupport {

// Runs `call` on a thread of its own; true when it returned within `limit`. When it did
// not (it blocked opening the FIFO at `fifo`: for writing when `call_writes`, else for
// reading), the FIFO's other end is opened so that the call can finish and the test can
// end; false then.
template <class Call>
bool returns_despite_fifo(const std::string& fifo, bool call_writes, Call&& call,
                          std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::future<void> done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A blocked writer needs a reader, kept open until it is done so that it never writes
  // into a FIFO without one; a blocked reader needs a writer, which leaves at once (EOF).
  const int fd = ::open(fifo.c_str(), (call_writes ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
  if (call_writes) {
    done.wait();
    if (fd >= 0) ::close(fd);
  } else {
    if (fd >= 0) ::close(fd);
    done.wait();
  }
  return false;
}

// Runs `call`, which writes (perhaps much) into whatever is at `fifo`, on a thread of its
// own; true when it returned within `limit`. When it did not (it blocked in a write once the
// FIFO's buffer was full), the FIFO is read empty until the call ends, and false is returned.
template <class Call>
bool returns_despite_filled_fifo(const std::string& fifo, Call&& call,
                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::future<void> done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  char buf[4096];
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace testsupport
