// ChcdTEM104: the driver of TEM-104 heat meters (up to four heat systems over four
// measuring channels), factory key "tem-104". It reads memory blocks of the meter over the
// TEM-10x link and decodes them with the TEM-104 records (TEM104Params.h):
//
//  - init: identification (7 bytes of model text), the configuration with the archive
//    pointers, the configuration of each heat system; at most three rounds, then the
//    connection is given up (CDisconnectException).
//  - get_all_curtime_cur_integ_values: clock, archive pointers, per system the current
//    parameters (flows, temperatures and pressures by the system's slots, substitutes
//    where the configuration sets them, EG and the error-bit word ER), then the integrals.
//  - get_all_system_values: clock, maker, model, SC, serial number.
//  - GetTimestamps: the clock; the oldest records are 2161 hours and 369 days back.
//  - get_arch_values: one record search per hour (or day) of the window, by the time at
//    which it ended; each new record is read and handed over with its own stamp.
//
// The tables (areas, schemes, error bits) are constants in ChcdTEM104.cpp. Runs on its
// driver thread (CHcdBaseDriver); a lost line ends the connection (CDisconnectException).
#pragma once

#include <list>
#include <string>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/drivers/CTEM10xConnector.h"
#include "meterd/drivers/TEM104Params.h"

class ChcdTEM104 : public CHcdBaseDriver {
 public:
  ChcdTEM104();
  ~ChcdTEM104() override;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* t) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* list) override;

  bool set_connect();
  bool read_config();
  bool read_addr_rec();
  bool get_current_timestamp(long& clock);
  // Appends the values of the record at `address`; false (nothing appended) when it could
  // not be read.
  bool read_arch(std::list<OneParameterFromHCD>& list, unsigned int address, JSONRPCParameterType type);
  std::list<OneParameterFromHCD> get_all_hourly_values();
  std::list<OneParameterFromHCD> get_all_daily_values();
  std::list<OneParameterFromHCD> get_all_monthly_values();

  // The error-bit word of a system's status byte and word.
  static uint32_t ErrorWord(unsigned char statusByte, uint16_t statusWord);

  CTEM10xConnector* LowLevelConnector() const { return m_pConnector; }
  unsigned char Address() const { return m_address; }
  const std::string& Ident() const { return m_ident; }
  unsigned short LastRecord() const { return index; }
  const CAddrRecTEM104& AddrRec() const { return m_addrRec; }

 private:
  // Heat systems served: the configuration's count, at most four.
  int Systems() const;
  bool ReadClock(long& clock, const char* warning);
  std::list<OneParameterFromHCD> ReadPrevious(int k, JSONRPCParameterType type);

  unsigned char* m_pBuf;
  std::string m_ident;
  CTEM10xConnector* m_pConnector = nullptr;
  unsigned char m_address = 1;
  unsigned char m_bConnected = 0;
  CConfigTEM104 m_config;
  CSysConTEM104 m_sysCon[tem104::kMaxSystems];
  CAddrRecTEM104 m_addrRec;
  unsigned short index = 0xFFFF;
};
