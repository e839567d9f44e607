/*
 * Converts between baud, driver speed codes and termios speeds through one table, which
 * meterLineBaud also uses to choose a meter's speed for vistLineSettings.
 */
#include "vistpoller/SerialLine.h"


namespace {

struct SpeedRow {
  int code;
  unsigned baud;
  speed_t speed;
};
const SpeedRow kSpeeds[] = {
    {0, 1200, B1200},   {1, 2400, B2400},   {2, 4800, B4800},   {3, 9600, B9600},
    {4, 19200, B19200}, {5, 38400, B38400}, {6, 57600, B57600}, {7, 115200, B115200},
};

}  // namespace

int openSerialPort(const std::string& dev) { return base::open_serial_line(dev, nullptr); }

// When the result is false, `*out` is left as it was.
bool termiosSpeed(unsigned baud, speed_t* out) {
  for (const SpeedRow& row : kSpeeds)
    if (row.baud == baud) {
      *out = row.speed;
      return true;
    }
  return false;
}

unsigned baudOfSpeedCode(int code) {
  for (const SpeedRow& row : kSpeeds)
    if (row.code == code) return row.baud;
  return 0;
}

int speedCodeOfBaud(unsigned baud) {
  for (const SpeedRow& row : kSpeeds)
    if (row.baud == baud) return row.code;
  // Not 0, which is the code of 1200 baud.
  return -1;
}

unsigned meterLineBaud(unsigned configuredBaud, int code, int firstCode, int lastCode, unsigned otherwise) {
  speed_t speed;
  if (termiosSpeed(configuredBaud, &speed)) return configuredBaud;
  // With no configured speed and the range 1..4, code 3 gives 9600; code 5 is in the table but
  // outside the range, so `otherwise` is returned.
  if (code >= firstCode && code <= lastCode && baudOfSpeedCode(code) != 0) return baudOfSpeedCode(code);
  return otherwise;
}

base::LineSettings vistLineSettings(unsigned configuredBaud, int code, int parity, uint8_t readTimeoutTenths) {
  base::LineSettings line;
  line.baud = meterLineBaud(configuredBaud, code, 1, 4, 4800);
  if (parity == 1) line.parity = base::LineParity::Even;
  line.extended_input = true;
  line.read_timeout_tenths = readTimeoutTenths;
  return line;
}
