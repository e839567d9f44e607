// ChcdTEM106: the driver of TEM-106 heat meters and of the TESMA-106 and TSM-104, which
// share their memory (factory keys "tsm-104", and values containing "tem-106" or
// "tesma-106"; the model string decides only how an unknown archive flash is taken). It
// reads memory blocks over the TEM-10x link and decodes them with the TEM-106 records
// (TEM106Params.h):
//
//  - init: identification, configuration with the archive flash kind (the ring geometry),
//    archive write pointers; at most three rounds, then the connection is given up.
//  - get_all_curtime_cur_integ_values: clock, write pointers, then per heat system the
//    flows, temperatures and pressures of its channel masks (three of each kind at most),
//    the energy total of its first flow channel, operating time, volume and mass totals.
//  - get_all_system_values: clock, maker, model, firmware, serial number, diameters and
//    flow limits.
//  - GetTimestamps: the clock; the oldest records lie a whole ring back.
//  - get_arch_values: walks the hourly or daily ring from the start it is asked from,
//    reading each record's stamp and the whole record when it falls into the window; the
//    record's status byte gives EG and the error-bit word ER. The ring position the last
//    walk stopped at is a shortcut only: the walk goes on from it when the record there is
//    older than the start asked for, else it first steps back from it to the first record
//    older than that start (or round to the write pointer), so that a record handed over
//    before is handed over again whenever it is asked for (a file that failed to take it).
//    The first walk of a driver goes round the whole ring from behind the write pointer.
//
// The tables (geometries, error bits) are constants in ChcdTEM106.cpp. Runs on its driver
// thread (CHcdBaseDriver); a lost line ends the connection (CDisconnectException).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/drivers/CTEM10xConnector.h"
#include "meterd/drivers/TEM106Params.h"

// The archive flash layout: where each ring starts and how many records it holds.
struct CArchGeomTEM106 {
  int32_t m_hourStart, m_hourCount, m_dayStart, m_dayCount;
};

class ChcdTEM106 : public CHcdBaseDriver {
 public:
  explicit ChcdTEM106(std::string model);
  ~ChcdTEM106() override;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* ts) override;
  int get_arch_values(JSONRPCParameterType type, long from, long to, std::list<OneParameterFromHCD>* out) override;

  int set_connect();
  int read_config();
  int read_addr_rec();
  int get_current_timestamp(long& out);
  // One walk of a ring for the window [from, to].
  void read_arch_d(std::list<OneParameterFromHCD>& out, long from, long to, JSONRPCParameterType type);
  // Appends the values of the record at the flash address; false when it could not be read.
  bool read_arch(std::list<OneParameterFromHCD>& out, unsigned int address, JSONRPCParameterType type);
  std::list<OneParameterFromHCD> get_all_hourly_values();
  std::list<OneParameterFromHCD> get_all_daily_values();
  std::list<OneParameterFromHCD> get_all_monthly_values();

  // The error-bit word of a status byte.
  static uint32_t ErrorWord(unsigned char status);

  CTEM10xConnector* LowLevelConnector() const { return m_pConnector; }
  const std::string& Ident() const { return m_ident; }
  unsigned char Address() const { return m_address; }
  const CArchGeomTEM106* Geometry() const { return m_pArchGeometry.get(); }
  const CAddrRecTEM106& AddrRec() const { return m_addrRec; }
  // The ring positions the last walks stopped at (-1: none yet): shortcuts of the next
  // walk, which never starts past the start it is asked from.
  int32_t ResumeHourly() const { return indexHourly; }
  int32_t ResumeDaily() const { return indexDaily; }

 private:
  int Systems() const;
  // Reads a block that must come, at most three times; CDisconnectException after that.
  void ReadBlockRounds(unsigned address, unsigned length, const char* what);
  // The ring of `type`: the write pointer's slot `d` and the ring's flash addresses
  // [start, end); false when there is none (no geometry, no pointer, no records).
  bool Ring(JSONRPCParameterType type, int32_t* d, int32_t* start, int32_t* end) const;
  // Reads the stamp of the record at the flash address: false when it could not be read;
  // `possible` false for a stamp that cannot be a date (erased memory), else its time `t`.
  bool StampTime(unsigned address, JSONRPCParameterType type, bool* possible, long* t);
  // Moves the resume position `pos` (kept or -1) to a slot that no record of `from` or
  // later lies behind: kept when its record is older than `from`, else back to the first
  // record older than `from`. False (pos untouched) when a stamp could not be read.
  bool Seek(long from, JSONRPCParameterType type, int32_t& pos);
  // The ring walk with the resume position `pos` (the caller keeps or drops it).
  void Walk(std::list<OneParameterFromHCD>& out, long from, long to, JSONRPCParameterType type, int32_t& pos);
  std::list<OneParameterFromHCD> ReadPrevious(int k, JSONRPCParameterType type);

  unsigned char* m_pBuf;
  std::string m_ident;
  std::string m_model;
  CTEM10xConnector* m_pConnector = nullptr;
  unsigned char m_address = 1;
  bool m_connected = false;
  CConfigTEM106 m_config;
  CAddrRecTEM106 m_addrRec;
  std::unique_ptr<CArchGeomTEM106> m_pArchGeometry;
  int32_t indexHourly = -1;
  int32_t indexDaily = -1;
};
