// The MAGIKA A-xxx meter as metersim simulates it (magika-axxx.cpp): input registers
// (serial number 0..3, calculation setting 11, BCD clock 15..20, version word 51, current
// floats 101..461 high half first, model 801..808) and the string window (1000 selector
// and commands, 1001 length or search state, 1002 the string, 1002..1003 a search date).
// Functions 4, 6 and 16 are answered by libmodbus's server side.
//
// The archive template is the old one when the version word is 0 or its high byte 74,
// else the 2013 one (padded past 512 bytes, its registers from 256 on sent with their
// bytes exchanged when the version asks the reader to exchange them back). Hourly
// records are stamped with the start of their hour, daily ones with their day and hour
// 24. Records are offered newest first; a search positions on the newest record at or
// before its date (state 2) after two polls answered 1, or answers 3.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "standins/metersim/modbus_server.h"
#include "standins/metersim/sim_clock.h"

namespace metersim {

class MagikaMeter : public Meter {
 public:
  static const int kDefaultVersion = 0x1415;  // 2013 template, tail bytes exchanged
  static const int kOldVersion = 0x4A10;

  explicit MagikaMeter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  // Values as the meter holds them at meter time t (current) or in the record of `stamp`.
  static float Current(int code, time_t t);
  static float RecordFloat(const std::string& column, time_t stamp);
  static int RecordMinutes(const std::string& column, time_t stamp, bool daily);
  static uint8_t RecordError(bool daily) { return daily ? 0x81 : 0x05; }
  std::string Serial() const;
  static std::string Model() { return "A-124"; }
  bool Old() const { return m_version == 0 || (m_version >> 8) == 0x4A; }
  time_t Now() const;
  // The template text of a kind ("old-hourly", "old-daily", "new").
  static std::string Template(bool old, bool daily);

  // Faults of the search: every search answers `state` (3: not found), or keeps
  // answering 1.
  void SearchAnswers(int state) { m_forcedState = state; }
  uint64_t Searches() const { return m_searches; }

 private:
  void FillInput(time_t t);
  void Select(int code, time_t t);
  void StartSearch(int day, int month, int year, int hour, time_t t);
  Bytes RecordBytes(bool daily, time_t stamp) const;
  // Stamps of the kept records, newest first.
  time_t Stamp(bool daily, int index, time_t t) const;

  MeterOptions m_options;
  int m_version;
  ModbusServer m_server;
  Bytes m_offer;     // the string offered at 1002
  size_t m_offerPos = 0;
  int m_cursor[2] = {0, 0};  // next record of the hourly and daily stream
  int m_pendingStream = -1;  // a record offer that moves the cursor once it is read
  int m_stream = 0;
  int m_searchPolls = -1;    // -1: no search; else polls still answered 1
  int m_searchState = 0;
  int m_forcedState = 0;
  uint64_t m_searches = 0;
};

class MagikaMake : public RtuMake {
 public:
  std::string Key() const override { return "magika-axxx"; }
  int FrameLength(const uint8_t* buf, size_t len) const override { return ModbusRequestLength(buf, len, nullptr); }
  int AddressOf(const Bytes& request) const override { return request[0]; }
  std::string CommandOf(const Bytes& request) const override { return ModbusCommandName(request); }
  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override;
};

}  // namespace metersim
