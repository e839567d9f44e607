// The serial line of a meter: opening the device and setting its speed and framing, for
// both meter daemons.
//
// open_serial_line() opens the device read-write, not as controlling terminal, closed on
// exec, and refuses anything that is not a character device (a planted file or folder is
// never driven as a line). Every descriptor it returns, 0 included, is a line: -1 alone
// means "none".
//
// set_serial_line() builds the line's settings from nothing (raw mode: no echo, no
// canonical input, no signals, no character translation, modem lines ignored), discards
// unread input and applies them once the output has drained. It fails when the device
// refuses them (a descriptor that is not a terminal, a rate the driver rejects) and when
// the line, read back, runs at another speed or framing (data bits, parity, stop bits)
// than asked for, so that a caller never polls a meter at a wrong speed. A pseudo-terminal
// (a test's or a simulator's line) keeps no framing at all: there only the speed counts.
//
// Both report why they failed in `*error` (for the caller's log); the descriptor stays
// open after a failed set-up, and the caller decides to close it. Plain system calls;
// any thread, one caller per descriptor at a time.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

namespace base {

enum class LineParity {
  None,
  Even,
  Odd,
  // PARODD without PARENB: no parity bit on the line (how some of the daemons' meters
  // are configured; kept as they are).
  OddFlagOnly,
};

struct LineSettings {
  unsigned baud = 9600;  // a rate of serial_line_speed()
  int data_bits = 8;     // 5..8
  LineParity parity = LineParity::None;
  bool two_stop_bits = false;
  // Local flags hold IEXTEN alone instead of nothing (raw either way; kept where a
  // daemon's meters always had it).
  bool extended_input = false;
  // A read returns after this many tenths of a second without a byte (VTIME; VMIN 0).
  uint8_t read_timeout_tenths = 0;
};

// The termios speed of a Linux baud rate (50 .. 4000000); false for any other number.
bool serial_line_speed(unsigned baud, speed_t* out);

// The termios record for `settings`; false when the rate or the character size is not
// one the line knows.
bool serial_line_termios(const LineSettings& settings, struct termios* out);

// A descriptor of the device, or -1.
int open_serial_line(const std::string& device, std::string* error);

// True when the line at `fd` now runs with `settings`.
bool set_serial_line(int fd, const LineSettings& settings, std::string* error);

// True for the slave end of a Unix 98 pseudo-terminal.
bool is_pseudo_terminal(int fd);

}  // namespace base
