// Opening a meter's serial port and the line speeds the daemon knows.
//
// Every line set-up opens the configured speed, 1200 to 115200 baud; without one, the
// make's rule for the speed code (meterLineBaud). A port name that does not open to a
// character device counts as not opened. The line itself is set through
// base/serial_line.h (HCDBaseDriver::openLine, SingleBus::configurePort).
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "base/serial_line.h"

// A descriptor opened for reading and writing, not as controlling terminal; -1 when the
// open failed or `dev` is not a character device (0 is a descriptor like any other).
int openSerialPort(const std::string& dev);

// The termios speed for a line speed in baud (1200, 2400, ..., 115200); false for others.
bool termiosSpeed(unsigned baud, speed_t* out);

// A driver's speed code (tc_baud: 0 1200, 1 2400, 2 4800, 3 9600, 4 19200, 5 38400,
// 6 57600, 7 115200) and back: 0 baud for another code, -1 for another speed.
unsigned baudOfSpeedCode(int code);
int speedCodeOfBaud(unsigned baud);

// The speed a make opens its line at: the configured speed when the daemon knows it;
// else the speed of `code` when it lies in firstCode..lastCode; else `otherwise` (0: none).
unsigned meterLineBaud(unsigned configuredBaud, int code, int firstCode, int lastCode, unsigned otherwise);

// The line of the VIST meters (both protocols): 8 data bits, even parity for parity code 1
// (else none), the configured speed or by code (1 2400, 2 4800, 3 9600, 4 19200, others
// 4800), reads that end after `readTimeoutTenths` of silence.
base::LineSettings vistLineSettings(unsigned configuredBaud, int code, int parity, uint8_t readTimeoutTenths);
