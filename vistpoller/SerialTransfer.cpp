/*
 * Sends a request to a meter and collects its reply, with the traffic shown on two LEDs. Both
 * exchanges run the same frame: prepare waits at the pause gate, writes and drains, a read loop
 * fills the reply through readWithin, and finish empties a reply that got no byte. They differ in
 * how much one read asks for and how often the receive LED blinks. The LED descriptors are shared
 * state, opened on first use and kept until resetLeds.
 */
#include "vistpoller/SerialTransfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/files.h"
#include "common/stop_request.h"
#include "common/syspaths.h"
#include "vistpoller/VistClock.h"

namespace {

const unsigned kPauseStepSeconds = 10;

bool exists(const char* abs) {
  struct stat st;
  return ::stat(syspaths::path(abs).c_str(), &st) == 0;
}

struct Led {
  const char* path;
  int fd;
  // Tells "not tried yet" from "tried and failed", since `fd` is -1 in both cases.
  bool opened;
};
Led gRed = {"/proc/leds/kr_red", -1, false};
Led gLan = {"/proc/leds/lan", -1, false};

void setLed(Led& led, bool on) {
  if (!led.opened) {
    led.fd = ::open(syspaths::path(led.path).c_str(), O_WRONLY | O_CLOEXEC);
    led.opened = true;
  }
  if (led.fd >= 0) base::write_all(led.fd, on ? "1" : "0", 1);
}

void blink(Led& led) {
  setLed(led, true);
  const struct timespec pause = {0, 50};
  ::nanosleep(&pause, nullptr);
  setLed(led, false);
}

// One read(2) as the port's settings make it (VMIN 0: at most VTIME tenths of a second for
// the first byte), except that the wait ends at once on a stop request (Stopped).
ssize_t readWithin(int fd, uint8_t* buf, size_t length) {
  struct termios t;
  // No limit, kept when the settings cannot be read or VMIN is not 0. Otherwise VTIME is turned
  // into milliseconds: 6 tenths give 600.
  int ms = -1;
  if (::tcgetattr(fd, &t) == 0 && t.c_cc[VMIN] == 0) ms = t.c_cc[VTIME] * 100;
  struct pollfd p = {fd, POLLIN, 0};
  const int rc = stopreq::poll(&p, 1, ms);
  if (rc == stopreq::kStopped) throw stopreq::Stopped();
  if (rc == 0) return 0;  // the read time-out
  return ::read(fd, buf, length);
}

// Steps 1 and 3 of both exchanges: gate, write, and the start of the reply.
bool prepare(int fd, int requestLength, const uint8_t* request, ExchangeReply& reply, int bufferSize,
             bool pauseFlag) {
  // Sized and zeroed before the first way out, so an old reply never survives a failed exchange
  // and the read loops can write into the buffer by index.
  reply.bytes.assign(static_cast<size_t>(bufferSize > 0 ? bufferSize : 0), 0);
  reply.length = 0;
  waitWhilePaused(pauseFlag);
  if (fd < 0 || requestLength < 0) return false;
  if (!base::write_all(fd, request, static_cast<size_t>(requestLength))) return false;
  // Reached only after a complete write. The drain that follows waits until the request has left
  // the port, so the reply's time-out does not run while it is still being sent.
  blinkRed();
  ::tcdrain(fd);
  return true;
}

void finish(ExchangeReply& reply) {
  if (reply.length <= 0) {
    reply.bytes.clear();
    reply.length = 0;
  }
}

}  // namespace

// The two files are waited for in turn. Once the first loop has ended, /tmp/pause_hmd is not
// looked at again, even if it comes back during the second wait.
void waitWhilePaused(bool pauseFlag) {
  while (pauseFlag && exists("/tmp/pause_hmd")) vist::sleepSeconds(kPauseStepSeconds);
  while (exists("/tmp/pause_hmd_all")) vist::sleepSeconds(kPauseStepSeconds);
}

int exchangeBytes(int fd, int /*timeout*/, int requestLength, const uint8_t* request, ExchangeReply& reply,
                  int bufferSize, bool pauseFlag) {
  if (prepare(fd, requestLength, request, reply, bufferSize, pauseFlag)) {
    // The length test comes first, so the index stays below bufferSize. The time-out starts anew
    // for each byte.
    while (reply.length < bufferSize && readWithin(fd, &reply.bytes[static_cast<size_t>(reply.length)], 1) == 1)
      ++reply.length;
    if (reply.length > 0) blinkLan();
  }
  finish(reply);
  return 0;
}

int exchangeChunks(int fd, int /*timeout*/, int requestLength, const uint8_t* request, ExchangeReply& reply,
                   int bufferSize, bool pauseFlag) {
  if (prepare(fd, requestLength, request, reply, bufferSize, pauseFlag)) {
    while (reply.length < bufferSize) {
      const ssize_t n = readWithin(fd, &reply.bytes[static_cast<size_t>(reply.length)],
                                   static_cast<size_t>(bufferSize - reply.length));
      // A time-out (0) or a failed read (negative) ends the reply; the chunks that came before it
      // are kept.
      if (n <= 0) break;
      reply.length += static_cast<int>(n);
      blinkLan();
    }
  }
  finish(reply);
  return 0;
}

void setRedLed(bool on) { setLed(gRed, on); }
void setLanLed(bool on) { setLed(gLan, on); }
void blinkRed() { blink(gRed); }
void blinkLan() { blink(gLan); }

void resetLeds() {
  for (Led* led : {&gRed, &gLan}) {
    if (led->fd >= 0) ::close(led->fd);
    led->fd = -1;
    led->opened = false;
  }
}

uint8_t checksum8(const uint8_t* data, size_t length) {
  uint8_t sum = 0;
  // The addition is done in int and the cast keeps the low 8 bits: 0xFF + 0x02 is 0x101, stored as
  // 1.
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}
