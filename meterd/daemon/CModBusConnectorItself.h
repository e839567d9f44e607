// CModbusConnectorItself: the Modbus RTU port on a libmodbus context.
//
// The constructor creates and connects the context on the device "name" with the
// settings' speed, parity, data and stop bits, slave 1, byte time-out 60 s and answer
// time-out 120 s. When the speed is not a known baud rate, the path is not a terminal, or
// the context cannot be made or connected, the failure is logged at Crit, the context is
// freed, and every later operation fails with -1 without touching it.
//
// The vendor function 0x41, whose confirmation libmodbus cannot frame, is sent by
// libmodbus and its confirmation is read here to the length its byte count gives, with
// the CRC, the slave and the function checked. Every request goes out through libmodbus's
// raw request; the wait for the first byte of the answer is ours and ends at once on a
// stop request (stopreq::Stopped, common/stop_request.h), libmodbus frames the rest and
// checks its CRC, and the answer is checked here as libmodbus checks a confirmation
// (slave, function, exception code, byte count). Thread-safe per transaction (port lock).
#pragma once

#include <modbus/modbus.h>

#include "meterd/daemon/CLed.h"
#include "meterd/daemon/cmodbusconnector.h"

class CModbusConnectorItself : public CModbusConnector {
 public:
  static const unsigned kInitialTimeoutMs = 60000;
  static const int kVendorFunction = 0x41;

  explicit CModbusConnectorItself(std::map<std::string, std::string> settings);
  ~CModbusConnectorItself() override;

  int WriteBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBuffer(unsigned char*, unsigned short, bool) override { return -1; }
  int ReadBufferCycle(unsigned char*, unsigned short, bool, unsigned int) override { return -1; }
  int Drain() override { return -1; }
  int open_device() override;
  int close_device() override { return 0; }
  int Flushes() override;

  int ReadRegisters(int slave, int addr, int count, unsigned short* dest, bool led) override;
  int ReadInputRegisters(int slave, int addr, int count, unsigned short* dest, bool led) override;
  int WriteRegister(int slave, int addr, unsigned short value, bool led) override;
  int WriteRegisters(int slave, int addr, int count, unsigned short* src, bool led) override;
  int WriteReadRegisters(int slave, int writeAddr, int writeCount, unsigned short* src, int readAddr,
                         int readCount, unsigned short* dest, bool led) override;
  int ReportSlaveID(int slave, int maxLen, unsigned char* dest, bool led) override;
  int SendRawRequest(int slave, unsigned char* req, int len, bool led) override;
  int SetTimeOut(unsigned int ms) override;

  // Modbus CRC-16 of `len` bytes (polynomial 0xA001, start 0xFFFF).
  static unsigned short Crc16(const unsigned char* data, int len);

 private:
  template <class Call>
  int transaction(int slave, bool led, bool reading, Call call);
  int receive_by_byte_count(unsigned char* rsp);
  // The first byte of an answer within `ms`; false with errno on a time-out.
  bool wait_answer(unsigned ms);
  // Sends `req` (address and function first) and receives the confirmation into `rsp`:
  // its length, or -1 with errno.
  int confirmation(unsigned char* req, int len, unsigned char* rsp);
  int read_registers(int slave, int function, int addr, int count, unsigned short* dest);
  int read_exact(int fd, unsigned char* buf, int len, unsigned ms);

  modbus_t* m_ctx = nullptr;
  std::string m_name;
  CLed* m_ledSend;
  CLed* m_ledReceive;
  unsigned m_timeout = kInitialTimeoutMs;
};
