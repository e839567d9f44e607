// ChcdMAGIKAAXXX: the driver of the MAGIKA A-xxx heat meter (one heat system), factory
// key "magika-axxx", read over the process's Modbus RTU port through CMAGIKAAXXXConnector.
//
//  - init: the column dictionaries (first call), then the meter clock (three tries).
//  - get_all_system_values: version word (old or 2013 archive template), model and
//    calculation setting, serial number.
//  - get_all_curtime_cur_integ_values: clock and the 20 read rows of ParamsCur.
//  - GetTimestamps / get_arch_values: one string-window dialogue per window: template,
//    an optional date search, records newest first until one at or before the window's
//    start, the end code. Records are decoded by MAGIKAArchRecord.
//
// Runs on its driver thread (CHcdBaseDriver). A port that is not Modbus makes init log an
// Error and throw CDisconnectException; an unreadable clock does the same. Archive reads
// report failure by their result and keep the values decoded before it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/drivers/CMAGIKAAXXXConnector.h"
#include "meterd/drivers/MAGIKAParams.h"

class ChcdMAGIKAAXXX : public CHcdBaseDriver {
 public:
  // The codes written to register 1000, by archive and template family.
  struct WindowCodes {
    unsigned short templateSelector, streamSelector, searchCode, endCode;
  };
  static WindowCodes CodesFor(JSONRPCParameterType type, bool oldTemplate);
  // A window reads at most this many records beyond those of its own span.
  static constexpr int kExtraRecords = 2;
  // Byte time-out of the port (the answer time-out is twice as long).
  static constexpr unsigned kTimeOutMs = 2500;

  ChcdMAGIKAAXXX() = default;
  ~ChcdMAGIKAAXXX() override;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps* t) override;
  int get_arch_values(JSONRPCParameterType type, long beg_dt, long end_dt, std::list<OneParameterFromHCD>* list) override;

  bool ReadCurDevTime(long& time);
  static unsigned parseErrorCode(unsigned char code) { return MagikaErrorWord(code); }
  static unsigned char bcdToDec(unsigned char b) { return static_cast<unsigned char>((b >> 4) * 10 + (b & 0x0F)); }
  // The meter clock of the six BCD bytes YY MM DD hh mm ss (hour 24: 0 of the next day).
  static long ClockOf(const unsigned char bcd[6]);

  bool OldArchive() const { return oldArchive; }
  CMAGIKAAXXXConnector* Connector() const { return connector.get(); }

 private:
  bool Ready(const char* operation) const;
  bool ReadClock(int tries, long& time);
  int ReadWindow(JSONRPCParameterType type, long beg_dt, long end_dt, std::list<OneParameterFromHCD>* list);

  bool oldArchive = false;
  bool tablesReady = false;
  bool connectorReady = false;
  MagikaOldDict hourlyAttrs, dailyAttrs;
  MagikaNewDict hourlyNewAttrs, dailyNewAttrs;
  std::unique_ptr<CMAGIKAAXXXConnector> connector;
};
