// Opening a meter's serial port and the line speeds the daemon knows.
//
// Every line set-up opens the configured speed, 1200 to 115200 baud. A port name that
// does not open to a character device counts as not opened.
#pragma once

#include <termios.h>

#include <string>

// A descriptor opened for reading and writing, not as controlling terminal; -1 when the
// open failed or `dev` is not a character device.
int openSerialPort(const std::string& dev);

// The termios speed for a line speed in baud (1200, 2400, ..., 115200); false for others.
bool termiosSpeed(unsigned baud, speed_t* out);

// A driver's speed code (tc_baud: 0 1200, 1 2400, 2 4800, 3 9600, 4 19200, 5 38400,
// 6 57600, 7 115200) and back: 0 baud for another code, -1 for another speed.
unsigned baudOfSpeedCode(int code);
int speedCodeOfBaud(unsigned baud);
