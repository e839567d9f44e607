// The SA-94 meter of metersim ("sa-94-2m"): what it keeps and how it answers, for the tests
// that check a reader against it.
//
// Requests (one to three bytes, command byte with bit 7 set):
//   C0|a19..14 a13..7 a6..0   select the meter of that 20-bit address: its status byte
//   A0|s b                    block b (0..127) of segment s: 128 bytes
//   B7 40|s<<3|b>>6 b&3F      block b (0..511) of segment s: 128 bytes
//   80|n                      parameter n: a meter float in bytes 0..3, or BCD
//                             day, month, year - 2000 (11) / hour, minute, second (10)
//                             in bytes 1..3
//   01                        end: no answer; the meter is deselected
// Requests other than a select get no answer while no meter is selected.
//
// Segment 0: block 0 the settings (tube codes at 36..38 and 44..46), block 2 the firmware
// text at 1..14. Segments 2/3 hourly, 4/5 daily, 6/7 errors (blocks 0, 1 unused): rings of
// two segments written from the first block of one to the end of the other and over again,
// a segment erased (0xFF) when writing enters it.
//
// Options (MeterOptions): version = firmware id (3, 10, 14, 15, 16, 17; default 15),
// hours / days = records written so far (the newest at the last complete hour / day) at the
// meter's first request; as its clock moves on it writes one more each hour / day and keeps
// the newest hours / days, each record with its own values whenever it is read,
// data = "status=N,gap=K,future=K": the status byte (default 0xC4), the hourly record K
// hours before the newest missing (the meter was off), the hourly and the daily record K
// before the newest dated three days ahead.
#pragma once

#include <cstdint>
#include <ctime>

#include "standins/metersim/sim_make.h"

namespace sa94sim {

// The meter float of a value: exponent byte E = IEEE exponent + 2, then sign and fraction.
void PutMeterFloat(uint8_t* p, float value);

// Hourly record j (0 the first ever written): the energy total, 0 on every sixth record.
float HourlyEnergy(int j);
// Error records are fixed events, every two hours at half past an odd hour UTC, the newest
// at least half an hour before the clock's hour (the record written last): the error byte of
// the one of time `time`, code 1..5 and bit 7 (the end of the error) on every other, follows
// from its place on that grid (metersim::EventPlace), so that it reads the same at every
// clock.
uint8_t ErrorByteOf(int64_t time);
int ErrorCount(int hours);

// The tube codes of the settings block: DN, maximum-flow and minimum-flow code per tube.
const uint8_t kTube1[3] = {3, 4, 2};
const uint8_t kTube2[3] = {2, 10, 5};

}  // namespace sa94sim
