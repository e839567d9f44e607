/*
 * Turns request bytes into framed answers for TEM meters, and spoils finished answers on demand.
 * FrameLength cuts a request out of the incoming bytes, Answer picks the area by command word and
 * length, a virtual method of the concrete meter supplies the data, and Reply wraps it. Empty data
 * means silence all along this path. The fault methods edit a finished answer in place, and those
 * that touch anything but the check byte recompute it through Refresh, so the receiver meets just
 * the intended error.
 */
#include "standins/metersim/tem_family.h"

#include <cstdio>
#include <cstring>

namespace metersim {

namespace tem {

// For 55 01 FE 0F 02 02 10 0A the sum is 0x181, its low byte 0x81, and the check byte 0x7E.
uint8_t Check(const uint8_t* data, size_t n) { return static_cast<uint8_t>(0xFF - Sum8(data, n)); }

Bytes Reply(const Bytes& request, const Bytes& data) {
  Bytes a = {0xAA, request[1], request[2], request[3], request[4], static_cast<uint8_t>(data.size())};
  for (uint8_t b : data) a.push_back(b);
  a.push_back(Check(a.data(), a.size()));
  return a;
}

Bytes Slice(const Bytes& image, unsigned address, unsigned count) {
  Bytes out(count, 0);
  for (unsigned i = 0; i < count; ++i)
    if (address + i < image.size()) out[i] = image[address + i];
  return out;
}

}  // namespace tem

namespace {
void Refresh(Bytes& a) { a.back() = tem::Check(a.data(), a.size() - 1); }
}  // namespace

// Returns -1 to drop the first byte, 0 to wait for more, or the full frame length. The caller must
// pass at least one byte, as buf[0] is read before len is tested.
int TemMake::FrameLength(const uint8_t* buf, size_t len) const {
  if (buf[0] != 0x55) return -1;
  if (len < 6) return 0;
  // Six head bytes, the data and one check byte: a count of 2 makes 9.
  const size_t total = 7 + buf[5];
  if (len < total) return 0;
  // A frame whose check byte is wrong is line noise: drop its start byte.
  if (tem::Check(buf, total - 1) != buf[total - 1]) return -1;
  return static_cast<int>(total);
}

std::string TemMake::CommandOf(const Bytes& q) const {
  char name[32];
  const unsigned command = q[3] << 8 | q[4];
  const size_t n = q.size();
  if (command == 0x0000) return "ident";
  if (command == 0x0F01 && n >= 10) snprintf(name, sizeof name, "mem.%04X", q[6] << 8 | q[7]);
  else if (command == 0x0F02 && n >= 9) snprintf(name, sizeof name, "clock.%02X", q[6]);
  else if (command == 0x0F03 && n >= 12)
    snprintf(name, sizeof name, "arch.%08X", static_cast<unsigned>(q[7] << 24 | q[8] << 16 | q[9] << 8 | q[10]));
  else if (command == 0x0C01 && n >= 10) snprintf(name, sizeof name, "params.%04X", q[6] << 8 | q[7]);
  else if (command == 0x0D11 && n >= 8) snprintf(name, sizeof name, "search.%u", q[6]);
  else snprintf(name, sizeof name, "cmd.%04X", command);
  return name;
}

// With offset 4 and count 4 the year is the last data byte, answer byte 6 + 3 = 9.
void TemMake::StampFuture(Bytes& a, const Bytes& q) const {
  // Request: 55 addr ~addr 0F 03 05 count a3 a2 a1 a0 check; answer: AA addr ~addr 0F 03
  // count data... check. A TEM-104 record stamps itself in bytes 4..7 (hour, day, month,
  // year in BCD) of its 256.
  if (m_key != "tem-104" || q.size() < 12 || (q[3] << 8 | q[4]) != 0x0F03) return;
  const unsigned offset = q[10];  // the address within the record (records are 256 bytes)
  const unsigned count = q[6];
  if (offset > 7 || offset + count <= 7 || a.size() < 7 + count) return;
  a[6 + (7 - offset)] = 0x99;
  Refresh(a);
}

void TemMake::BreakChecksum(Bytes& a) const {
  if (!a.empty()) a.back() = static_cast<uint8_t>(a.back() ^ 0x5A);
}
void TemMake::SetAddress(Bytes& a, int address) const {
  if (a.size() < 7) return;
  a[1] = static_cast<uint8_t>(address), a[2] = static_cast<uint8_t>(address ^ 0xFF);
  Refresh(a);
}
void TemMake::BreakStart(Bytes& a) const {
  if (a.size() < 7) return;
  a[0] = 0x55;
  Refresh(a);
}
void TemMake::BreakCommand(Bytes& a) const {
  if (a.size() < 7) return;
  a[4] = static_cast<uint8_t>(a[4] ^ 0x40);
  Refresh(a);
}
// The data keep their size, so the count claims one byte more than the frame carries.
void TemMake::BreakLength(Bytes& a) const {
  if (a.size() < 7) return;
  a[5] = static_cast<uint8_t>(a[5] + 1);
  Refresh(a);
}

time_t TemMeter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }

Bytes TemMeter::Answer(const Bytes& q) {
  if (q.size() < 7 || q[2] != static_cast<uint8_t>(q[1] ^ 0xFF)) return Bytes();
  // Read once, so that all fields of one answer show the same moment.
  const time_t t = Now();
  const unsigned command = q[3] << 8 | q[4];
  const size_t n = q.size();
  Bytes data;
  if (command == 0x0000) {
    const std::string id = Ident();
    data.assign(id.begin(), id.end());
    data.resize(7, 0);
  } else if (command == 0x0F01 && n == 10) {
    data = Memory(q[6] << 8 | q[7], q[8], t);
  } else if (command == 0x0F02 && n == 9) {
    data = Clock(q[6], q[7], t);
  } else if (command == 0x0F03 && n == 12) {
    data = Archive(static_cast<uint32_t>(q[7] << 24 | q[8] << 16 | q[9] << 8 | q[10]), q[6], t);
  } else if (command == 0x0C01 && n == 10) {
    data = Params(q[6] << 8 | q[7], q[8], t);
  } else if (command == 0x0D11 && n == 12) {
    data = Search(Bytes(q.begin() + 6, q.begin() + 11), t);
  }
  // Unknown commands, wrong lengths and zero-length slices all end here without an answer.
  if (data.empty()) return Bytes();
  return tem::Reply(q, data);
}

// These defaults keep a meter silent on areas it does not override, as Tem106Meter does for all
// three.
Bytes TemMeter::Clock(unsigned, unsigned, time_t) const { return Bytes(); }
Bytes TemMeter::Params(unsigned, unsigned, time_t) const { return Bytes(); }
Bytes TemMeter::Search(const Bytes&, time_t) const { return Bytes(); }

}  // namespace metersim
