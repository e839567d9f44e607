// metersim's TSRV-024M (tsrv.h): the register map, archive records and contingency
// journals as the meter's protocol tables give them.
#include <cstring>

#include "standins/metersim/tsrv.h"

namespace metersim {

namespace {
// Simulates a meter that answers Modbus RTU requests with values computed from the clock, the
// system and the channel. Answer reads the time once and branches on the function byte: register
// reads refresh the map through Fill before m_server replies, while 0x41 requests go to Record or
// Journal and are wrapped with a byte count and CRC. Unsupported numbers get a Modbus exception,
// but a record or event that is not kept gets a normal answer filled with zeros.
const int kRegisters = 51000;
const int kSystemsInUse = 2, kChannelsInUse = 2;
const int kFirstEventPosition = 10, kEvents = 4;
}  // namespace

using namespace tsrvsim;

Tsrv024Meter::Tsrv024Meter(const MeterOptions& options) : m_options(options), m_server(kRegisters) {}

time_t Tsrv024Meter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

// The highest register written is holding 0xC37B (50043), for system 1, so kRegisters must stay
// above it when a block is added or moved.
void Tsrv024Meter::Fill(time_t t) {
  uint16_t* in = m_server.Input();
  uint16_t* hold = m_server.Holding();
  Put32(in, 0x8000, TsrvMeterSeconds(t));
  Put32(in, 0x8002, Serial());
  for (int s = 0; s < 3; ++s) in[69 + s] = s < kSystemsInUse ? 1 : 0;
  for (int s = 0; s < kSystemsInUse; ++s) {
    for (int c = 0; c < kChannelsInUse; ++c) {
      hold[278 + 36 * s + 9 * c] = 1;
      // Blocks step by 0x60 registers per system and 0x18 per channel: system 1, channel 1 starts
      // at 0xC184. Each float takes two registers, hence the offsets 2, 4 and 6.
      const int sensors = 0xC10C + 0x60 * s + 0x18 * c;
      PutF(in, sensors, Temperature(s, c, t));
      PutF(in, sensors + 2, 0.6f);
      PutF(in, sensors + 4, 3.5f + c);
      PutF(in, sensors + 6, 3.25f + c);
      // A pair takes four registers, so the mass at offset 4 ends right where the volume at offset
      // 8 begins. Channel 0 reads 700 + 0.5 = 700.5.
      PutPair(in, 0xC234 + 0xF0 * s + 0x3C * c + 4, 700 + c, 0.5f);  // mass
      PutPair(in, 0xC234 + 0xF0 * s + 0x3C * c + 8, 800 + c, 0.25f);  // volume
    }
    Put32(in, 0x8016 + 14 * s, 3600u * (100 + s));
    Put32(in, 0x806A + 2 * s, Contingency(s));
    PutPair(in, 0xC0BE + 0x18 * s, 5000 + s, 0.75f);
    PutF(hold, 0xC314 + 0x50 * s, 0.5f), PutF(hold, 0xC314 + 0x50 * s + 2, 30.0f);
    PutF(hold, 0xC328 + 0x50 * s, 0.25f), PutF(hold, 0xC328 + 0x50 * s + 2, 20.0f);
  }
}

Bytes Tsrv024Meter::Record(int archive, time_t stamp, time_t t) const {
  const bool totals = archive >= 18;
  Bytes d(totals ? 78 : 172, 0);
  // Archive 19 is daily and 18 hourly; below 18, remainder 1 is daily and 0 hourly. A stamp
  // outside the kept range still gets the full length.
  if (!TsrvKept(totals ? archive == 19 : archive % 3 == 1, stamp, t, m_options)) return d;
  B32(d, 0, TsrvMeterSeconds(stamp));
  if (totals) {
    for (int j = 0; j < 3; ++j) BPair(d, 4 + 8 * j, 9000 + j, 0.5f);
    return d;
  }
  const int s = archive / 3;
  B16(d, 4, RecordWorkMinutes(s, stamp));
  B16(d, 6, 6);
  B16(d, 8, 1), B16(d, 10, 2), B16(d, 12, 3);
  B32(d, 84, FloatBits(1.25f + s));
  for (int c = 0; c < 4; ++c) {
    B32(d, 112 + 4 * c, FloatBits(10.5f + c));
    B32(d, 128 + 4 * c, FloatBits(20.25f + c));
    B16(d, 152 + 2 * c, static_cast<uint16_t>(RecordTemperature(c, stamp)));
    B16(d, 160 + 2 * c, static_cast<uint16_t>(400 + c));
  }
  return d;
}

Bytes Tsrv024Meter::Journal(int system, int position, time_t t) const {
  Bytes d(6, 0);
  // Counts back from the newest event: position 10 gives i = 3, the oldest kept, while 9 gives 4
  // and 14 gives -1, which the next check turns into six zero bytes.
  const int i = kFirstEventPosition + kEvents - 1 - position;  // position 13 holds the newest
  if (system >= kSystemsInUse || i < 0 || i >= kEvents) return d;
  const time_t when = EventTime(i, t);
  B32(d, 0, TsrvMeterSeconds(when));
  B16(d, 4, EventCode(system, when));
  return d;
}

Bytes Tsrv024Meter::ErrorAnswer(const Bytes& request) { return ModbusException(m_options.address, request, 4); }

Bytes Tsrv024Meter::Answer(const Bytes& request) {
  const time_t t = Now();
  switch (request[1]) {
    case 0x03: case 0x04:
      if (Word(request, 4) > 125) return ModbusException(m_options.address, request, 3);
      Fill(t);
      return m_server.Reply(request);
    case 0x11:
      return TsrvSlaveId(m_options.address, Model(), 16);
    case 0x41: {
      const int number = Word(request, 2);
      if (request[6] == 0) {  // journal: number 12 + system, position in bytes 7 and 8
        if (number < 12 || number > 14) return ModbusException(m_options.address, request, 2);
        return TsrvCounted(m_options.address, 0x41, Journal(number - 12, Word(request, 7), t));
      }
      // Lets through 0, 1, 3, 4, 6, 7, 18 and 19, the numbers Record can sort into hourly and
      // daily.
      if (number > 19 || (number < 18 && number % 3 == 2) || (number > 8 && number < 18))
        return ModbusException(m_options.address, request, 2);
      return TsrvCounted(m_options.address, 0x41, Record(number, TsrvRequestTime(request), t));
    }
    default:
      return ModbusException(m_options.address, request, 1);
  }
}

namespace {
// Archive requests carry 13 bytes, journal requests 9 (byte 6 tells them apart).
int VendorLength(const uint8_t* buf, size_t len) {
  if (buf[1] != 0x41) return -1;
  // The length depends on byte 6, so it cannot be told until seven bytes are in. The lengths below
  // include the two CRC bytes.
  if (len < 7) return 0;
  return buf[6] == 0 ? 11 : 15;
}
}  // namespace

int Tsrv024Make::FrameLength(const uint8_t* buf, size_t len) const { return ModbusRequestLength(buf, len, VendorLength); }

std::string Tsrv024Make::CommandOf(const Bytes& request) const {
  if (request[1] != 0x41) return ModbusCommandName(request);
  return std::string(request[6] == 0 ? "41.J" : "41.") + std::to_string(Word(request, 2));
}

std::unique_ptr<Meter> Tsrv024Make::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new Tsrv024Meter(options));
}

}  // namespace metersim
