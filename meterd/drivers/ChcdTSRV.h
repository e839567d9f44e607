// ChcdTSRV: the driver of the TSRV-024M heat calculator (three heat systems, channels 0 to
// 2 reported), factory key "tsrv-024m", read over the process's Modbus RTU port.
//
//  - init: identification (report slave ID: model text, largest request), clock, serial
//    number and channel configuration; at most three passes, then CDisconnectException.
//  - get_all_system_values / get_all_curtime_cur_integ_values: the registers of every heat
//    system in use (state block first).
//  - GetTimestamps / get_arch_values: per hour or day one 0x41 archive record per heat
//    system and one of the heat totals; hourly reads also walk each system's contingency
//    journal (a ring of 500 records) and hand over every event of their range, however
//    often asked: from the position of the last read when its record is no later than the
//    range's start and the meter still holds it there (read again once a read), else over
//    the whole ring. Positions are taken over only when the whole read returns normally.
//
// Runs on its driver thread (CHcdBaseDriver); pauses end on stop (CDisconnectException).
#pragma once

#include <list>
#include <string>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/drivers/TSRV024MParams.h"

class CModbusConnector;

class ChcdTSRV : public CHcdBaseDriver {
 public:
  static constexpr unsigned kTimeOutMs = 2500;
  static constexpr int kInitPasses = 3;
  static constexpr int kJournalLength = 500;

  ChcdTSRV() = default;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* list) override;

  bool set_connect();
  bool read_config();
  bool get_current_timestamp();
  void read_state_TS(CConStateTS_TSRV& state);
  void read_arch(std::list<OneParameterFromHCD>& list, long time, JSONRPCParameterType type);
  void read_logNS(std::list<OneParameterFromHCD>& list, long from, long to);

  long MeterClock() const { return m_clock; }
  int MaxRegs() const { return m_maxRegs; }
  int Slave() const { return m_slave; }
  int LogPosition(int system) const { return m_logPos[system]; }
  // The time of the journal record at LogPosition (kLogBeforeEveryRecord: the position lies
  // before every record; kLogTimeUnknown: the next read scans the whole ring).
  long LogPositionTime(int system) const { return m_logTime[system]; }
  static constexpr long kLogTimeUnknown = -1;
  static constexpr long kLogBeforeEveryRecord = 0;

  // Pause between journal records; tests shorten it.
  int m_journalPauseMs = 10;

 private:
  int Read(int addr, int count, bool input);
  bool ReadJournalRecord(int s, int p, CLogNS_TSRV* rec);
  bool LogPositionHolds(int s);
  int Exchange(unsigned char* buf, int length);

  unsigned short m_regs[128] = {};
  int m_maxRegs = 0;
  std::string m_slaveId;
  CModbusConnector* m_pModbus = nullptr;
  int m_slave = 1;
  bool m_connected = false;
  long m_clock = 0;
  uint32_t m_serial = 0;
  CConfTSRV m_conf = {};
  // Journal positions and the times of their records (for a position before every record,
  // the time of the record after it; kLogTimeUnknown: none there): kept, and those of the
  // read in progress, with whether it has read the kept position's record again.
  int16_t m_logPos[3] = {kJournalLength, kJournalLength, kJournalLength};
  long m_logTime[3] = {kLogTimeUnknown, kLogTimeUnknown, kLogTimeUnknown};
  long m_logNextTime[3] = {kLogTimeUnknown, kLogTimeUnknown, kLogTimeUnknown};
  int16_t m_readLogPos[3] = {};
  long m_readLogTime[3] = {};
  long m_readLogNextTime[3] = {};
  bool m_readLogChecked[3] = {};
};
