// CConnector: the one port of a meterd process, shared by all its drivers.
//
// CConnector::init builds, from the first meter's port settings, either the raw serial
// connector (CRSConnector) or, for "protocol" = "modbus", the Modbus RTU connector
// (CModbusConnectorItself); building it opens the device. The raw operations take no
// lock: the scheduler lets only one driver use the port at a time. m_mutex is the port
// lock for drivers that must hold the port across several operations; the Modbus
// connector takes it around each transaction.
//
// m_protoType 1 selects the end-of-frame rule of 8-byte-block frames for cycle reads
// (byte 4 counts the blocks); it is read once at the start of each read.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <string>

class CLed;

class CConnector {
 public:
  CConnector() { pthread_mutex_init(&m_mutex, nullptr); }
  virtual ~CConnector() { pthread_mutex_destroy(&m_mutex); }
  CConnector(const CConnector&) = delete;
  CConnector& operator=(const CConnector&) = delete;

  virtual int WriteBuffer(unsigned char* buf, unsigned short len, bool led) = 0;
  virtual int ReadBuffer(unsigned char* buf, unsigned short len, bool led) = 0;
  virtual int ReadBufferCycle(unsigned char* buf, unsigned short len, bool led, unsigned int ms) = 0;
  virtual int open_device() = 0;
  virtual int close_device() = 0;
  virtual int Flushes() = 0;
  virtual int Drain() = 0;

  void setProtoType(int type) { m_protoType = type; }
  int getProtoType() const { return m_protoType; }

  // Builds the port connector of the process (owned by the caller).
  static CConnector* init(std::map<std::string, std::string> settings, int protoType);

  // The termios speed code of a baud rate, or -1 when the rate is not in the table.
  static int SpeedCode(int baud);
  // Reads "speed" of the settings (9600 when missing); false when it is not a number.
  static bool ParseSpeed(const std::map<std::string, std::string>& settings, int* baud);

  pthread_mutex_t m_mutex;

 protected:
  // Shared start of both connectors: keeps the settings, returns the device path
  // ("name", default "/dev/ttyS1"), and makes and starts the send and receive LEDs.
  std::string TakeSettings(std::map<std::string, std::string> settings, CLed** send, CLed** receive);

  std::map<std::string, std::string> m_settings;
  std::atomic<int> m_protoType{0};
};

extern const std::map<int, int> boudrateMap;
