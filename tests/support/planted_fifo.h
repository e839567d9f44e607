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

}  // namespace testsupport
