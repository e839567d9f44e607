// Teleross-TM and Metrolog-TM meters (makes "teleross-tm" and "metrolog-tm", one file:
// teleross-tm.cpp). The values each answer carries are public here, so that tests can
// say what a driver must have read.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "standins/metersim/sim_make.h"

namespace metersim {

class TerossMeter : public Meter {
 public:
  static const int kMaxIndex = 2000;

  TerossMeter(const MeterOptions& options, uint8_t typeCode);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  // Parameter group 0: current values (index 7..22), totals (0..6) of a heat system.
  static float CurrentValue(int system, int index, time_t t);
  static float TotalValue(int system, int index, time_t t);
  // The six status bytes of a heat system's error block.
  static std::vector<uint8_t> StatusBytes(int system);
  // Archive blocks of the record ending at `end` (values block 58 bytes, totals 61).
  static float RecordValue(int system, int offset, time_t end);
  static float RecordTotal(int system, int offset, time_t end);
  // Configuration bytes of `systems` heat systems (63: not set up).
  static std::vector<uint8_t> Configuration(int systems);

  // End times of the records kept: hourly (selector 0) and daily (1), oldest first.
  std::vector<time_t> RecordEnds(int selector) const;
  struct Event {
    time_t time;
    uint8_t code;  // bit 7: reported with good quality
  };
  std::vector<Event> Events(int system) const;

  // The status byte of an archive's state answer (0x20: records may be read).
  void SetStatus(int selector, uint8_t status) { m_status[selector] = status; }
  int Systems() const { return m_options.systems; }

 private:
  time_t Now() const;
  Bytes Frame(uint8_t command, const Bytes& data, size_t dataLen) const;

  MeterOptions m_options;
  uint8_t m_typeCode;
  std::map<int, uint8_t> m_status;
};

}  // namespace metersim
