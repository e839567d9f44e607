// The ELTEKO TS555 meter as metersim simulates it (elteko-ts555.cpp), so that tests know
// what it shows.
//
// Frames: LAPB on station address 0 (address byte 0x03): flag 0x7E, bit-stuffed body
// (address, control, information, CRC-16/ARC low byte first), flag. The meter answers a
// connect (0x3F) and a disconnect (0x53) with UA (0x73), and an information frame (0x00)
// carrying a TRF request (length, OEM, device, time, command) with its TRF answer cut into
// frames of at most 60 information bytes, a receive-ready frame (0x11) after each. The
// meter keeps no connection state: every frame gets its answer.
//
// TRF answers: bytes 0-1 the length, then the request's OEM, device, time and command;
// templates (command 1), items (2) and data order (3) carry their data from byte 11, the
// data (8) from byte 9; command 9 gets an answer of the header alone. Names are in the
// meter's code page (Cyrillic А-п at 0x80-0xAF, р-я at 0xE0-0xEF).
//
// Items, in data order: "Qц" Q1, "Gц" M1, "Tц" T1, "Tцо" T2, "pц" P1, "pцо" P2, "Vц" IQ1,
// "Mц" IM1 (floats), "Системное время" (32-bit: the clock, seconds since 1970), "Tх"
// (a float no table knows), "Режим" (16-bit) and "Знак" (one byte, '1'). P2's quality bit
// is clear; every other value's bit is set.
#pragma once

#include <string>

#include "standins/metersim/sim_make.h"

namespace metersim {

class EltekoMeter : public Meter {
 public:
  explicit EltekoMeter(const MeterOptions& options);
  Bytes Answer(const Bytes& request) override;
  Bytes ErrorAnswer(const Bytes& request) override;

  time_t Now() const;
  // The float value of item `index` (0 .. 7: Q1, M1, T1, T2, P1, P2, IQ1, IM1) at time t.
  static float Value(int index, time_t t);
  // The whole TRF answer to `command` at time t.
  Bytes Trf(uint8_t command, const Bytes& request, time_t t) const;

 private:
  MeterOptions m_options;
};

// The information field of a LAPB frame (de-stuffed, check sequence right), or false.
bool EltekoBody(const Bytes& frame, Bytes* body);
// A LAPB frame of body bytes (the check sequence appended).
Bytes EltekoFrame(const Bytes& body);
// A UTF-8 text in the meter's code page.
Bytes EltekoCodePage(const std::string& utf8);

}  // namespace metersim
