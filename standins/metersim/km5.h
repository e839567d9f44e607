// KM-5 meters (make "km-5", km-5.cpp): the frames and the meter, public so that tests and
// the second daemon's KM-5 driver tests share one builder and one set of check bytes.
//
// A request is 16 bytes: the address as eight BCD digits, lowest pair first, with the
// heat-system selector ORed into byte 3; the command; nine data bytes; the XOR and the sum
// of bytes 0 to 13. A reply repeats the request's four address bytes and its command, then
// the data, then the XOR and the sum of everything before; a refusal carries one of the
// error codes 0xEF, 0xF0, 0xF1, 0xFB in place of the command. The simulated meters answer
// to the six digits of bytes 0 to 2 and the high digit of byte 3 (the eighth digit; the
// seventh is always 0), and take the low digit of byte 3 as the heat-system selector (the
// KM-5-6i's nibble).
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "standins/metersim/sim_make.h"
#include "standins/metersim/xorsum_frame.h"

namespace metersim {
namespace km5 {

inline int Bcd(uint8_t b) { return FromBcd(b); }
inline uint8_t ToBcd(int v) { return metersim::Bcd(v); }

inline int AddressOf(const Bytes& r) {
  return Bcd(r[0]) + 100 * Bcd(r[1]) + 10000 * Bcd(r[2]) + 10000000 * (r[3] >> 4);
}
inline int SelectorOf(const Bytes& r) { return r[3] & 0x0F; }

// A request as a driver sends it.
inline Bytes Request(unsigned address, uint8_t selector, uint8_t command, const std::vector<uint8_t>& data) {
  Bytes r(14, 0);
  for (int i = 0; i < 4; ++i, address /= 100) r[i] = ToBcd(static_cast<int>(address % 100));
  r[3] |= selector;
  r[4] = command;
  for (size_t i = 0; i < data.size() && i < 9; ++i) r[5 + i] = data[i];
  xorsum::Close(r);
  return r;
}

// The reply to `request` whose data (from offset 5) is `data`.
inline Bytes Reply(const Bytes& request, const Bytes& data) {
  Bytes f(5 + data.size() + 2);
  std::copy(request.begin(), request.begin() + 5, f.begin());
  std::copy(data.begin(), data.end(), f.begin() + 5);
  f.resize(f.size() - 2);
  xorsum::Close(f);
  return f;
}

}  // namespace km5

class Km5Meter : public Meter {
 public:
  enum Kind { kHourly = 0, kDaily = 1, kErrors = 4 };

  explicit Km5Meter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  // 1..6, or 7 for the KM5-6i (model byte 5 and the "KM5I" marker).
  int Model() const { return m_model; }
  void SetModel(int model) { m_model = model; }
  // The version text, five characters with spaces after.
  void SetVersion(const char* text);
  int Systems() const { return m_model == 7 ? 3 : 1; }
  // The model-type text of command 9 (d6..d9): "KM5I" on the KM5-6i, else the configured
  // text ("ATT" for an AT-T), else none.
  std::string ModelText() const;

  // Page p (1..8) float k of a heat system, the floats of commands 123 and 95.
  static float PageValue(int system, int page, int k, time_t t);
  static float MeasuredValue(int system, int k, time_t t);
  static float FlowValue(int system, int k, time_t t);
  // EEPROM cell as a float (the flow limits and their percentages).
  static float Cell(int cell);
  // The eight status bytes after the command (reply offsets 5 .. 11 are bytes 1 .. 7).
  static std::vector<uint8_t> Status(int system);
  // Value i (1..14) of the archive record of time `t`.
  static float RecordValue(int system, int i, time_t t);

  struct Record {
    time_t time;
    uint8_t code;  // error records
  };
  // The records of a ring, oldest first, and where they sit: slots 0 .. count; the oldest
  // sits two slots before the ring's end, so the rings wrap.
  std::vector<Record> Records(int kind, int system) const;
  int Count(int kind) const;
  int SlotOf(int kind, size_t record) const;

 private:
  time_t Now() const;
  Bytes Archive(const Bytes& request, int system);

  MeterOptions m_options;
  int m_model;
  unsigned m_errors = 0;  // error answers given: they go round the four codes
  char m_version[6];
};

}  // namespace metersim
