#include "vistpoller/SerialLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int openSerialPort(const std::string& dev) {
  const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  return -1;
}
