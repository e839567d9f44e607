// metersim's TSRV-042 (tsrv.h): the register map and archive records as the meter's
// protocol tables give them.
#include <algorithm>
#include <cstring>

#include "standins/metersim/tsrv.h"

namespace metersim {

namespace {
// Simulates a two-system meter and also holds the framing and time helpers that the TSRV-024M
// shares. Answer takes the time once; register reads rebuild the map in Fill before m_server
// replies, and 0x41 requests pass through TsrvRequestTime, TsrvKept and Record to TsrvCounted.
// Stamps are compared as real time_t values and turned into the meter's local-as-UTC seconds only
// when written out, so the two scales must not be mixed.
const int kRegisters = 50000;
}  // namespace

using namespace tsrvsim;

// The byte count is a single byte, so data may hold at most 255 bytes; the longest record here has
// 246. The CRC goes on last because it covers everything before it.
Bytes TsrvCounted(int address, uint8_t function, const Bytes& data) {
  Bytes out(3 + data.size());
  out[0] = static_cast<uint8_t>(address), out[1] = function, out[2] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 3);
  AppendModbusCrc(out);
  return out;
}

// The model text must stay shorter than 40 characters, or byte 40 would overwrite part of it. The
// zero fill ends the text for readers that take it as a C string.
Bytes TsrvSlaveId(int address, const char* model, int maxRegisters) {
  Bytes id(48, 0);
  memcpy(id.data(), model, strlen(model));
  id[40] = static_cast<uint8_t>(maxRegisters);
  return TsrvCounted(address, 0x11, id);
}

// With local time at UTC+3, 12:00 local is encoded as 12:00 UTC, which is 10800 more than t.
uint32_t TsrvMeterSeconds(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return static_cast<uint32_t>(timegm(&tm));
}

bool TsrvKept(bool daily, time_t stamp, time_t t, const MeterOptions& options) {
  if (!daily) {
    // The running hour is not complete, so the newest stamp is one hour before its start. At 10:20
    // with hours = 3, the stamps 09:00, 08:00 and 07:00 are kept and 06:00 is not.
    const time_t newest = t / 3600 * 3600 - 3600;
    return stamp <= newest && stamp > newest - 3600L * options.hours;
  }
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Midnight may have another daylight saving offset than t, so mktime has to work it out afresh.
  tm.tm_isdst = -1;
  const time_t today = mktime(&tm);
  return stamp < today && stamp >= today - 86400L * options.days;
}

// Bytes 7 to 12 are second, minute, hour, day, month and year since 2000, in local time. The bytes
// 0, 0, 9, 5, 3, 24 mean 5 March 2024, 09:00: tm_mon becomes 2 and tm_year 124.
time_t TsrvRequestTime(const Bytes& request) {
  struct tm want = {};
  want.tm_sec = request[7], want.tm_min = request[8], want.tm_hour = request[9];
  want.tm_mday = request[10], want.tm_mon = request[11] - 1, want.tm_year = request[12] + 100;
  want.tm_isdst = -1;
  return mktime(&want);
}

Tsrv042Meter::Tsrv042Meter(const MeterOptions& options) : m_options(options), m_server(kRegisters) {}

time_t Tsrv042Meter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

int Tsrv042Meter::Hour(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return tm.tm_hour;
}

void Tsrv042Meter::Fill(time_t t) {
  uint16_t* in = m_server.Input();
  uint16_t* hold = m_server.Holding();
  Put32(in, 0x8000, TsrvMeterSeconds(t));
  Put32(in, 0x8002, Serial());
  Put32(in, 0x82C2, 0x3), Put32(in, 0x82C4, 0);  // schemes set up, archives not being cleaned
  hold[184] = 1, hold[185] = 1;                   // both systems in use
  hold[102] = 2, hold[103] = 5;
  for (int k = 0; k < 4; ++k) PutF(hold, 0xC0C6 + 2 * k, 40.0f + k), PutF(hold, 0xC0C6 + 12 + 2 * k, 0.5f + k);
  for (int s = 0; s < 2; ++s) {
    Put32(in, 0x8004 + 2 * s, WorkMinutes(s, t));      // heating
    Put32(in, 0x8008 + 2 * s, WorkMinutes(s, t) + 5);  // hot water
    Put32(in, s ? 0x80D4 : 0x80BC, 90 + 30 * s);        // error time
    in[0x4034 + s] = Contingency(s);
    // The heating and hot-water parts add up to what Heat returns: for system 1 at 13 h, 1113.25 +
    // 2.5 = 1115.75. The whole-system pair of 77 is not their sum.
    PutPair(in, 0x8030 + 4 * s, static_cast<uint32_t>(1000 + 100 * s + Hour(t)), 0.25f);  // heating part
    PutPair(in, 0x8038 + 4 * s, 2, 0.5f);                                               // hot-water part
    PutPair(in, 0x8040 + 4 * s, 77, 0.0f);                                              // whole system
  }
  for (int k = 0; k < 4; ++k) {
    PutF(in, 0xC0C0 + 2 * k, 1.5f + k);                 // volume flow
    PutF(in, 0xC118 + 2 * k, 2.25f + k);                // mass flow
    // From 0xC118 the floats lie end to end: mass flow at offsets 0 to 7, temperature 8 to 15, the
    // two single values after the loop at 16 and 18, pressure 20 to 27. The last register, 49459,
    // must stay below kRegisters.
    PutF(in, 0xC118 + 8 + 2 * k, Temperature(k, t));
    PutF(in, 0xC118 + 20 + 2 * k, Pressure(k));
    PutPair(in, 0x8068 + 4 * k, 500 + k, 0.5f);         // volume
    PutPair(in, 0x8068 + 28 + 4 * k, 300 + k, 0.25f);   // mass
  }
  PutF(in, 0xC118 + 16, 5.5f);   // cold water
  PutF(in, 0xC118 + 18, -3.0f);  // outdoor air
}

Bytes Tsrv042Meter::Record(int archive, time_t stamp, time_t t) const {
  const bool kept = TsrvKept(archive % 3 == 1, stamp, t, m_options);
  // Archives 0 to 5 are system records, 6 to 11 integral records, 12 and 13 sensors records;
  // within each group remainder 1 is daily and 0 hourly.
  const int n = archive < 6 ? 172 : archive < 12 ? 246 : 188;
  Bytes d(n, 0);
  if (!kept) return d;  // no record: an empty time
  B32(d, 0, TsrvMeterSeconds(stamp));
  if (archive < 6) {
    const int s = archive / 3;
    B32(d, 4, 60), B32(d, 8, 45 + s);
    B32(d, 12, s ? 0x800 : 0x1);
    B32(d, 16, 2);
    B16(d, 24, Contingency(s));
    BPair(d, 26, RecordHeatInt(s, stamp), 0.25f);
    BPair(d, 34, 1, 0.5f);
    BPair(d, 42, 99, 0.0f);
  } else if (archive < 12) {
    B32(d, 12, 120), B32(d, 32, 30);
  } else {
    for (int k = 0; k < 4; ++k) {
      BPair(d, 4 + 8 * k, 1000 + 100 * k, 0.5f);
      BPair(d, 36 + 8 * k, 2000 + 100 * k, 0.25f);
      // Channel 2 at 13 h gives 7000 + 200 + 130 = 7330.
      B16(d, 108 + 2 * k, RecordTemperature(k, stamp));
      B16(d, 116 + 2 * k, static_cast<uint16_t>(600 + 10 * k));
    }
    B16(d, 124, 1050), B16(d, 126, 300), B16(d, 144, 1500);
  }
  return d;
}

Bytes Tsrv042Meter::ErrorAnswer(const Bytes& request) { return ModbusException(m_options.address, request, 4); }

Bytes Tsrv042Meter::Answer(const Bytes& request) {
  const time_t t = Now();
  switch (request[1]) {
    case 0x03: case 0x04:
      if (Word(request, 4) > 125) return ModbusException(m_options.address, request, 3);
      Fill(t);
      return m_server.Reply(request);
    case 0x11:
      return TsrvSlaveId(m_options.address, Model(), m_maxRegisters);
    case 0x41: {
      const int archive = Word(request, 2);
      // Remainder 2 is neither hourly nor daily, so 2, 5, 8 and 11 are refused along with all
      // above 13.
      if (archive > 13 || archive % 3 == 2) return ModbusException(m_options.address, request, 2);
      return TsrvCounted(m_options.address, 0x41, Record(archive, TsrvRequestTime(request), t));
    }
    default:
      return ModbusException(m_options.address, request, 1);
  }
}

namespace {
// A 0x41 request here has one form, 13 bytes and the CRC, so the length is known from the function
// byte alone.
int VendorLength(const uint8_t* buf, size_t) { return buf[1] == 0x41 ? 15 : -1; }
}  // namespace

int Tsrv042Make::FrameLength(const uint8_t* buf, size_t len) const { return ModbusRequestLength(buf, len, VendorLength); }

std::string Tsrv042Make::CommandOf(const Bytes& request) const {
  if (request[1] != 0x41) return ModbusCommandName(request);
  return "41." + std::to_string(Word(request, 2));
}

std::unique_ptr<Meter> Tsrv042Make::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new Tsrv042Meter(options));
}

}  // namespace metersim
