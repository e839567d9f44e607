/*
 * Drives a serial Modbus RTU line through libmodbus, one exchange at a time. Each public call
 * passes a lambda to transaction, which takes m_mutex, sets the slave address, blinks the LEDs and
 * runs the lambda. The lambda builds the request bytes, confirmation sends them and waits for the
 * answer, and confirms checks address and function before data is copied out. Failures come back
 * as -1, while a stop request leaves as an exception. Without an open device m_ctx is null and
 * exchanges fail at once.
 */
#include "meterd/daemon/CModBusConnectorItself.h"

#include "common/checksums.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/stop_request.h"
#include "meterd/daemon/logger.h"
#include "common/syspaths.h"

namespace {

// Unlocking in the destructor matters because a stop request throws stopreq::Stopped out of the
// middle of an exchange; the mutex must be free again after that.
struct MutexLock {
  explicit MutexLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexLock() { pthread_mutex_unlock(m_); }
  pthread_mutex_t* m_;
};

}  // namespace

CModbusConnectorItself::CModbusConnectorItself(std::map<std::string, std::string> settings) {
  // TakeSettings fills in both LED pointers, and the destructor deletes them. The result of
  // open_device is not needed here, since a failed open shows as a null m_ctx.
  m_name = TakeSettings(std::move(settings), &m_ledSend, &m_ledReceive);
  open_device();
}

CModbusConnectorItself::~CModbusConnectorItself() {
  delete m_ledSend;
  delete m_ledReceive;
  if (m_ctx) {
    modbus_close(m_ctx);
    modbus_free(m_ctx);
  }
}

int CModbusConnectorItself::open_device() {
  int baud = 0;
  if (!CConnector::ParseSpeed(m_settings, &baud) || CConnector::SpeedCode(baud) <= 0) {
    METERD_LOG(addCritical, "CModbusConnectorItself::open_device - Unacceptable speed \"%s\" of device %s.",
                           m_settings["speed"].c_str(), m_name.c_str());
    return 0;
  }
  // Missing settings give 8 data bits, no parity and one stop bit. Parity values other than "E"
  // and "O" mean none, and stop values other than "2" mean one.
  int data = 8;
  auto it = m_settings.find("data");
  if (it != m_settings.end()) data = atoi(it->second.c_str());
  char parity = 'N';
  it = m_settings.find("parity");
  if (it != m_settings.end() && it->second == "E") parity = 'E';
  if (it != m_settings.end() && it->second == "O") parity = 'O';
  it = m_settings.find("stop");
  const int stop = it != m_settings.end() && it->second == "2" ? 2 : 1;

  m_ctx = modbus_new_rtu(m_name.c_str(), baud, parity, data, stop);
  if (!m_ctx) {
    METERD_LOG(addCritical, 
          "CModbusConnectorItself::open_device - Unable to allocate libmodbus context and open device %s.",
          m_name.c_str());
    return 0;
  }
  // The log level is looked at only here, so a later change of level does not switch libmodbus
  // debugging on an open device.
  modbus_set_debug(m_ctx, gl_pLog && gl_pLog->isAvailable(7) ? 1 : 0);
  modbus_set_slave(m_ctx, 1);
  // Applies the stored timeout to the new context; a SetTimeOut made without a context could only
  // remember the value.
  SetTimeOut(m_timeout);
  bool ok = modbus_connect(m_ctx) != -1;
  if (ok && !isatty(modbus_get_socket(m_ctx))) {
    // Only a serial device may be driven as a meter line.
    modbus_close(m_ctx);
    ok = false;
  }
  if (!ok) {
    METERD_LOG(addCritical, "CModbusConnectorItself::open_device - Connection failed. Unable to open device %s.",
                           m_name.c_str());
    // modbus_free does not close the descriptor, hence the modbus_close above for a device that
    // opened but is no terminal. The null pointer is what later calls test.
    modbus_free(m_ctx);
    m_ctx = nullptr;
    return 0;
  }
  return 1;
}

// The gap between bytes may last ms and the wait for an answer twice that. With ms = 1500 the byte
// timeout is 1 s and 500000 us, the response timeout 3 s and 0 us.
int CModbusConnectorItself::SetTimeOut(unsigned int ms) {
  m_timeout = ms;
  if (!m_ctx) return -1;
  modbus_set_byte_timeout(m_ctx, ms / 1000, (ms % 1000) * 1000);
  const unsigned twice = 2 * ms;
  return modbus_set_response_timeout(m_ctx, twice / 1000, (twice % 1000) * 1000);
}

int CModbusConnectorItself::Flushes() {
  if (!m_ctx) return -1;
  // Waits for a running exchange to end, as a flush in its midst would discard part of the answer.
  MutexLock lock(&m_mutex);
  return modbus_flush(m_ctx);
}

template <class Call>
int CModbusConnectorItself::transaction(int slave, bool led, bool reading, Call call) {
  if (!m_ctx) return -1;
  // No exchange begins after a stop request, and one that ended meanwhile is not used.
  stopreq::throwIfRequested();
  MutexLock lock(&m_mutex);
  // libmodbus drops answers whose address differs from the one set here, so it must match the
  // address in the request.
  if (modbus_set_slave(m_ctx, slave) == -1) return -1;
  if (led) m_ledSend->SwichLED(true);
  const int rc = call();
  stopreq::throwIfRequested();
  // Only reading calls with a positive result blink the receive LED; a confirmed write does not.
  if (reading && rc > 0 && led) m_ledReceive->SwichLED(true);
  return rc;
}

namespace {

// Modbus sends the high byte first: 0x1234 becomes 0x12, 0x34. Bits above the low 16 are dropped.
void put16(unsigned char* at, int value) {
  at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

int get16(const unsigned char* at) { return at[0] << 8 | at[1]; }

// The confirmation `rsp` (`n` bytes, CRC checked) answers `function` of `slave`: an
// exception answer sets errno to its code, anything else to EMBBADDATA or EMBBADSLAVE.
bool confirms(const unsigned char* rsp, int n, int slave, int function) {
  // Three bytes are the least that lets rsp[2], the exception code or byte count, be read below
  // and by the callers.
  if (n < 3) {
    errno = EMBBADDATA;
    return false;
  }
  if (rsp[0] != slave) {
    errno = EMBBADSLAVE;
    return false;
  }
  // For function 0x03 an exception answer carries 0x83; with code 2 errno becomes MODBUS_ENOBASE +
  // 2.
  if (rsp[1] == (function | 0x80)) {
    errno = MODBUS_ENOBASE + rsp[2];
    return false;
  }
  if (rsp[1] != function) {
    errno = EMBBADDATA;
    return false;
  }
  return true;
}

// The registers of a read confirmation: a byte count of 2 * count, then the values.
int take_registers(const unsigned char* rsp, int n, int count, unsigned short* dest) {
  // For count = 2 the byte count must be 4 and n at least 7, with values at rsp[3] and rsp[5].
  // Checking first leaves dest untouched on failure.
  if (rsp[2] != 2 * count || n < 3 + 2 * count) {
    errno = EMBBADDATA;
    return -1;
  }
  for (int i = 0; i < count; ++i) dest[i] = static_cast<unsigned short>(get16(rsp + 3 + 2 * i));
  return count;
}

}  // namespace

// Only polls and consumes nothing, so the reader that follows gets the frame from its first byte.
// A timeout sets ETIMEDOUT; a failed poll keeps its own errno.
bool CModbusConnectorItself::wait_answer(unsigned ms) {
  struct pollfd p = {modbus_get_socket(m_ctx), POLLIN, 0};
  const int rc = stopreq::poll(&p, 1, static_cast<int>(ms));
  if (rc == stopreq::kStopped) throw stopreq::Stopped();
  if (rc <= 0) {
    errno = rc == 0 ? ETIMEDOUT : errno;
    return false;
  }
  return true;
}

// Takes req without a CRC, which libmodbus appends. rsp must hold MODBUS_RTU_MAX_ADU_LENGTH bytes.
int CModbusConnectorItself::confirmation(unsigned char* req, int len, unsigned char* rsp) {
  if (modbus_send_raw_request(m_ctx, req, len) < 0) return -1;
  // The wait for the first byte is ours, so that a stop ends it; libmodbus then takes the
  // frame that has begun to arrive.
  if (!wait_answer(2 * m_timeout)) return -1;
  const int n = modbus_receive_confirmation(m_ctx, rsp);
  if (n == 0) errno = EMBBADSLAVE;  // another slave's frame, dropped by libmodbus
  return n > 0 ? n : -1;
}

int CModbusConnectorItself::read_registers(int slave, int function, int addr, int count, unsigned short* dest) {
  // The limit also keeps the answer's byte count, 2 * count, within one byte.
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
    errno = EMBMDATA;
    return -1;
  }
  // Reading 2 registers at 0x0010 from slave 1 with function 0x03 gives 01 03 00 10 00 02.
  unsigned char req[6] = {static_cast<unsigned char>(slave), static_cast<unsigned char>(function)};
  put16(req + 2, addr);
  put16(req + 4, count);
  unsigned char rsp[MODBUS_RTU_MAX_ADU_LENGTH];
  const int n = confirmation(req, sizeof req, rsp);
  if (n < 0 || !confirms(rsp, n, slave, function)) return -1;
  return take_registers(rsp, n, count, dest);
}

int CModbusConnectorItself::ReadRegisters(int slave, int addr, int count, unsigned short* dest, bool led) {
  return transaction(slave, led, true, [&] { return read_registers(slave, 0x03, addr, count, dest); });
}

int CModbusConnectorItself::ReadInputRegisters(int slave, int addr, int count, unsigned short* dest, bool led) {
  return transaction(slave, led, true, [&] { return read_registers(slave, 0x04, addr, count, dest); });
}

int CModbusConnectorItself::WriteRegister(int slave, int addr, unsigned short value, bool led) {
  return transaction(slave, led, false, [&] {
    unsigned char req[6] = {static_cast<unsigned char>(slave), 0x06};
    put16(req + 2, addr);
    put16(req + 4, value);
    unsigned char rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = confirmation(req, sizeof req, rsp);
    if (n < 0 || !confirms(rsp, n, slave, 0x06)) return -1;
    return 1;
  });
}

int CModbusConnectorItself::WriteRegisters(int slave, int addr, int count, unsigned short* src, bool led) {
  return transaction(slave, led, false, [&] {
    // Checked before the request is filled, because req is sized for the largest permitted count.
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS) {
      errno = EMBMDATA;
      return -1;
    }
    unsigned char req[7 + 2 * MODBUS_MAX_WRITE_REGISTERS] = {static_cast<unsigned char>(slave), 0x10};
    put16(req + 2, addr);
    put16(req + 4, count);
    req[6] = static_cast<unsigned char>(2 * count);
    for (int i = 0; i < count; ++i) put16(req + 7 + 2 * i, src[i]);
    unsigned char rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    // The header takes 7 bytes, so 2 registers make a request of 11 bytes with a byte count of 4.
    const int n = confirmation(req, 7 + 2 * count, rsp);
    if (n < 0 || !confirms(rsp, n, slave, 0x10)) return -1;
    // The answer repeats the start address and the count; n < 6 guards the reading of bytes 4 and
    // 5.
    if (n < 6 || get16(rsp + 4) != count) {
      errno = EMBBADDATA;
      return -1;
    }
    return count;
  });
}

int CModbusConnectorItself::WriteReadRegisters(int slave, int writeAddr, int writeCount, unsigned short* src,
                                               int readAddr, int readCount, unsigned short* dest, bool led) {
  return transaction(slave, led, true, [&] {
    if (writeCount < 1 || writeCount > MODBUS_MAX_WR_WRITE_REGISTERS || readCount < 1 ||
        readCount > MODBUS_MAX_WR_READ_REGISTERS) {
      errno = EMBMDATA;
      return -1;
    }
    unsigned char req[11 + 2 * MODBUS_MAX_WR_WRITE_REGISTERS] = {static_cast<unsigned char>(slave), 0x17};
    // The read range goes before the write range in the frame, the reverse of the parameter order.
    put16(req + 2, readAddr);
    put16(req + 4, readCount);
    put16(req + 6, writeAddr);
    put16(req + 8, writeCount);
    req[10] = static_cast<unsigned char>(2 * writeCount);
    for (int i = 0; i < writeCount; ++i) put16(req + 11 + 2 * i, src[i]);
    unsigned char rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = confirmation(req, 11 + 2 * writeCount, rsp);
    if (n < 0 || !confirms(rsp, n, slave, 0x17)) return -1;
    return take_registers(rsp, n, readCount, dest);
  });
}

int CModbusConnectorItself::ReportSlaveID(int slave, int maxLen, unsigned char* dest, bool led) {
  return transaction(slave, led, true, [&] {
    unsigned char req[2] = {static_cast<unsigned char>(slave), 0x11};
    unsigned char rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = confirmation(req, sizeof req, rsp);
    if (n < 0 || !confirms(rsp, n, slave, 0x11)) return -1;
    const int count = rsp[2];
    if (n < 3 + count) {
      errno = EMBBADDATA;
      return -1;
    }
    // Copies at most maxLen bytes but returns the reported count: 10 reported with maxLen 4 copies
    // 4 and returns 10, so callers must bound their use of dest by maxLen.
    for (int i = 0; i < count && i < maxLen; ++i) dest[i] = rsp[3 + i];
    return count;
  });
}

// The answer overwrites req, so the buffer must have room for MODBUS_RTU_MAX_ADU_LENGTH bytes
// whatever len is. Outside the vendor function the frame is not passed to confirms, so an
// exception answer is returned as a frame.
int CModbusConnectorItself::SendRawRequest(int slave, unsigned char* req, int len, bool led) {
  return transaction(slave, led, true, [&] {
    if (len < 2 || modbus_send_raw_request(m_ctx, req, len) < 0) return -1;
    if (req[1] == kVendorFunction) return receive_by_byte_count(req);
    if (!wait_answer(2 * m_timeout)) return -1;
    return modbus_receive_confirmation(m_ctx, req);
  });
}

unsigned short CModbusConnectorItself::Crc16(const unsigned char* data, int len) { return ModbusCrc16(data, len); }

// Returns len or -1, never a partial count. ms limits each wait for more bytes, not the whole
// read, so a slow but steady sender can take longer.
int CModbusConnectorItself::read_exact(int fd, unsigned char* buf, int len, unsigned ms) {
  int got = 0;
  while (got < len) {
    struct pollfd p = {fd, POLLIN, 0};
    const int rc = stopreq::poll(&p, 1, static_cast<int>(ms));
    if (rc == stopreq::kStopped) throw stopreq::Stopped();
    if (rc <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = read(fd, buf + got, static_cast<size_t>(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<int>(n);
  }
  return got;
}

// Address, function, byte count, that many data bytes, CRC; or an exception answer of
// address, function | 0x80, code, CRC.
int CModbusConnectorItself::receive_by_byte_count(unsigned char* rsp) {
  const int fd = modbus_get_socket(m_ctx);
  const unsigned answer_ms = 2 * m_timeout;
  // Must be saved before the first read, since rsp still holds the request and is about to be
  // overwritten.
  const unsigned expected_slave = rsp[0];
  if (read_exact(fd, rsp, 3, answer_ms) != 3) return -1;
  // A byte count of 8 gives 3 + 8 + 2 = 13 bytes. An exception answer has a code in that place and
  // is 5 bytes long.
  int total = (rsp[1] & 0x80) ? 5 : 3 + rsp[2] + 2;
  // A byte count of 251 just fits in 256 bytes. Beyond that the rest is flushed, or it would be
  // read as the start of the next answer.
  if (total > MODBUS_RTU_MAX_ADU_LENGTH) {
    modbus_flush(m_ctx);
    errno = EMBBADDATA;
    return -1;
  }
  if (read_exact(fd, rsp + 3, total - 3, m_timeout) != total - 3) return -1;
  const unsigned short crc = Crc16(rsp, total - 2);
  // The CRC travels low byte first, unlike the register values.
  if (rsp[total - 2] != (crc & 0xFF) || rsp[total - 1] != (crc >> 8)) {
    modbus_flush(m_ctx);
    errno = EMBBADCRC;
    return -1;
  }
  // Compared after the CRC, so a damaged address byte is reported as EMBBADCRC. The whole frame
  // has been read by now, so no flush is needed.
  if (rsp[0] != expected_slave) {
    errno = EMBBADSLAVE;
    return -1;
  }
  // A whole frame of another function (a late answer to an earlier request) is no
  // confirmation of this one.
  if ((rsp[1] & 0x7F) != kVendorFunction) {
    errno = EMBBADDATA;
    return -1;
  }
  if (rsp[1] & 0x80) {
    errno = MODBUS_ENOBASE + rsp[2];
    return -1;
  }
  // The length counts the address, function, byte count and CRC as well as the data.
  return total;
}
