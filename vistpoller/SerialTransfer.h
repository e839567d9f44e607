// Request/reply exchanges on a meter's serial port, the pause gate before them, the board
// LEDs that show traffic, and the 8-bit additive checksum of the VIST protocol.
//
// Before writing, an exchange waits in steps of 10 s while /tmp/pause_hmd exists (only
// with the pause flag set) and then while /tmp/pause_hmd_all exists; the waits have no
// upper limit (outside programs own the line meanwhile) and go through vist::sleepSeconds.
// A reply ends when the port's read time-out (VTIME, set where the port was opened)
// expires or the buffer is full; the rest stays in the port's input. A stop request
// (common/stop_request.h) ends the pause gate and the reply at once with stopreq::Stopped.
// With no descriptor (-1) or a failed write, nothing is read. The result is always 0; the
// caller sees a failed exchange as an empty reply. Daemon thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ExchangeReply {
  // bufferSize bytes, zero past `length`; empty when no byte came.
  std::vector<uint8_t> bytes;
  int length = 0;
};

// Reads the reply one byte per read() call.
int exchangeBytes(int fd, int timeout, int requestLength, const uint8_t* request, ExchangeReply& reply,
                  int bufferSize, bool pauseFlag);
// Reads the reply in the chunks the port delivers.
int exchangeChunks(int fd, int timeout, int requestLength, const uint8_t* request, ExchangeReply& reply,
                   int bufferSize, bool pauseFlag);

// The pause gate alone (the first step of each exchange).
void waitWhilePaused(bool pauseFlag);

// The send LED /proc/leds/kr_red and the receive LED /proc/leds/lan: "1" or "0". Each file
// is opened once, on first use (a failed open is not retried); failures are ignored.
void setRedLed(bool on);
void setLanLed(bool on);
void blinkRed();
void blinkLan();
// Forgets the LED descriptors (tests that move CTL_ROOT).
void resetLeds();

// The sum of the bytes modulo 256.
uint8_t checksum8(const uint8_t* data, size_t length);
