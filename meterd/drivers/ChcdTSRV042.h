// ChcdTSRV042: the driver of the TSRV-042 heat calculator (two heat systems, reported as
// systems 0 and 1), factory key "tsrv-042", read over the process's Modbus RTU port.
//
//  - init: identification (report slave ID: model text, largest request), clock, serial
//    number and configuration; at most three passes, then CDisconnectException.
//  - get_all_system_values: clock, maker, model, serial number, flow limits.
//  - get_all_curtime_cur_integ_values: working and error times, contingency words and the
//    error-bit word, flows, temperatures, pressures, volume, mass and heat totals.
//  - GetTimestamps / get_arch_values: five records of the vendor function 0x41 per hour or
//    day (two system records, two integral records, the sensors record).
//
// Every register block is tried three times and followed by a pause and a flush of the
// port (the meter needs the rest); every 0x41 exchange is preceded by one. Pauses end on
// stop (CDisconnectException). Runs on its driver thread (CHcdBaseDriver).
#pragma once

#include <list>
#include <string>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/drivers/TSRV042Params.h"

class CModbusConnector;

class ChcdTSRV042 : public CHcdBaseDriver {
 public:
  static constexpr unsigned kTimeOutMs = 3000;
  static constexpr int kInitPasses = 3;

  ChcdTSRV042() = default;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* t) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) override;

  bool set_connect();
  bool read_config();
  int read_state_TS();
  bool get_current_timestamp();
  void read_arch(std::list<OneParameterFromHCD>& out, long t, JSONRPCParameterType type);

  long MeterClock() const { return meterClock; }
  int MaxTransaction() const { return maxTransaction; }
  const std::string& SlaveIdText() const { return slaveIdText; }
  uint32_t SerialNumber() const { return serialNumber; }
  int SlaveAddress() const { return slaveAddress; }

  // Pauses of the meter's rhythm; tests shorten them.
  int m_blockPauseMs = 600;
  int m_exchangePauseMs = 300;

 private:
  // The retried block read into regBuffer: true when one of three attempts got it all.
  bool ReadBlock(const TSRV042Block& block);
  // The three kinds of 0x41 record; each has its own length and its own warnings.
  enum RecordKind { kSystemRecord, kIntegralRecord, kSensorsRecord };
  // One 0x41 record with three attempts; throws CWrongPacketException after the third
  // rejected reply. `quality` becomes 0 for a record without a time.
  void ExchangeRecord(RecordKind kind, int archive, long t0, unsigned char* data, JSONRPCOPCQuality* quality);
  void Pause(int ms);

  unsigned short regBuffer[128] = {};
  int maxTransaction = 0;
  std::string slaveIdText;
  CModbusConnector* connector = nullptr;
  int slaveAddress = 1;
  bool connected = false;
  long meterClock = 0;
  uint32_t serialNumber = 0;
  CConfTSRV042 tsConfig = {};
  CConfSchemes_TSRV042 schemes = {};
  unsigned char autoReverse = 0;
  CConfSensors_TSRV042 sensorsConfig = {};
  uint32_t initSchemes = 0, cleanArchives = 0;
  int heatCalc[2] = {0, 0};
};
