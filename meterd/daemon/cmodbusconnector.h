// CModbusConnector: the Modbus RTU port interface. Drivers of Modbus meters get it by a
// checked downcast (dynamic_cast) of the process's CConnector. Every operation is one
// whole transaction under the port lock; results are libmodbus's (-1 with errno set on
// failure). The raw byte operations of CConnector fail with -1 on such a port.
#pragma once

#include "meterd/daemon/CConnector.h"

class CModbusConnector : public CConnector {
 public:
  // The addresses a slave may answer at; 0 is the broadcast, which no slave answers.
  static const int kLowestSlave = 1;
  static const int kHighestSlave = 247;
  virtual int ReadRegisters(int slave, int addr, int count, unsigned short* dest, bool led) = 0;
  virtual int ReadInputRegisters(int slave, int addr, int count, unsigned short* dest, bool led) = 0;
  virtual int WriteRegister(int slave, int addr, unsigned short value, bool led) = 0;
  virtual int WriteRegisters(int slave, int addr, int count, unsigned short* src, bool led) = 0;
  virtual int WriteReadRegisters(int slave, int writeAddr, int writeCount, unsigned short* src, int readAddr,
                                 int readCount, unsigned short* dest, bool led) = 0;
  virtual int ReportSlaveID(int slave, int maxLen, unsigned char* dest, bool led) = 0;
  // req holds slave address, function code and data (len bytes) and must have room for a
  // whole RTU frame (256 bytes): the confirmation is read back into it. Returns the
  // confirmation's length (with CRC) or -1.
  virtual int SendRawRequest(int slave, unsigned char* req, int len, bool led) = 0;
  virtual int SetTimeOut(unsigned int ms) = 0;
};
