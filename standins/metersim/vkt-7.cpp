// VKT-7: pointer registers behind an FF FF preamble.
//
// Requests: FF FF, address, function (03 read, 10 write), register, count, [byte count,
// data], CRC-16/MODBUS over all but the preamble. Answers carry no preamble: a read
// answers address, 03, byte count, data; a write answers address, 10, register, count;
// an exception answers address, function | 0x80, code, 00. All end with the CRC.
//
// Registers: 3FFF write: connection start (byte count CC and four bytes), the properties
// wanted (C6: 33 items) or the values wanted (the active list's items written back);
// 3FFE read: the data pack; 3FFD write: kind of data (0 hourly, 1 daily, 3 monthly,
// 4 current, 5 totals, 6 properties); 3FFC read: the active list (items of 6 bytes:
// number, 00, 00, 40, size, 00); 3FFB read: clock (day, month, year - 2000, hour, minute,
// second); 3FFB write: archive date (day, month, year - 2000, hour), exception 3 when the
// archive has no such record; 3FF9 read: identity; 3FF7 write / 3FF8 read: flash pages
// 0x528, 0x529, 0x52A of 128 bytes; 3FF6 read: archive dates.
//
// A data pack holds, per item of the values wanted, its value (little-endian integer,
// or a single for the flow items 19-21 and 41-43), the quality code and the status
// byte (FF: none). Records are stamped with the start of their hour or day.
#include <algorithm>
#include <cstring>
#include <memory>

#include "standins/metersim/vkt_family.h"

namespace metersim {

namespace {

struct tm Local(time_t t) {
  struct tm out = {};
  localtime_r(&t, &out);
  return out;
}

time_t Midnight(time_t t) {
  struct tm b = Local(t);
  b.tm_hour = b.tm_min = b.tm_sec = 0;
  b.tm_isdst = -1;
  return mktime(&b);
}

bool IsFloatItem(int n) { return (n >= 19 && n <= 21) || (n >= 41 && n <= 43); }
bool IsTotalItem(int n) {
  const int k = n % 22;
  return n < 44 && ((k >= 3 && k <= 8) || k == 12 || k == 13 || k == 17 || k == 18);
}

void PutLe(Bytes& b, int32_t v, int size) { AppendLe(b, static_cast<uint32_t>(v), size); }

void PutFloat(Bytes& b, float f) { AppendLe(b, FloatBits(f), 4); }

}  // namespace

Vkt7Meter::Vkt7Meter(const MeterOptions& options) : m_options(options), m_active(DefaultActiveList()) {}

std::vector<Vkt7Item> Vkt7Meter::DefaultActiveList() {
  return {{0, 2},  {1, 2},  {2, 2},  {3, 4},  {6, 4},  {9, 2},  {12, 4}, {17, 4}, {19, 4},
          {22, 2}, {23, 2}, {25, 4}, {28, 4}, {31, 2}, {34, 4}, {39, 4}, {41, 4}, {77, 1}, {82, 2}};
}

int Vkt7Meter::Power(int key) {
  switch (key < 67 ? key : key - 10) {
    case 57: return 2;  // temperatures
    case 59: return 3;  // volumes
    case 60: return 2;  // masses
    case 61: return 2;  // pressures
    case 66: return 3;  // energy
    default: return 0;
  }
}

std::string Vkt7Meter::UnitText(int key) {
  switch (key) {
    case 44: case 50: case 51: return "C";
    case 45: return "т/ч";
    case 46: return "м3";
    case 47: return "т";
    case 48: return "МПа";
    case 49: return "м3/ч";
    case 52: return "Gcal/h";
    case 53: return "Gcal";
    case 54: return "GJ";
    case 55: case 56: return "ч";
    default: return "";
  }
}

int32_t Vkt7Meter::RawValue(int number, int kind, time_t t) {
  const int s = number >= 22 ? 1 : 0;
  const int k = number % 22;
  const struct tm b = Local(t);
  const int32_t hours = static_cast<int32_t>((t / 3600) % 100000);
  const bool archive = kind <= 3;
  const bool monthly = kind == 3;
  switch (k) {
    case 0: return archive ? 6000 + 10 * b.tm_hour + 100 * s : 6500 + 100 * s + b.tm_min;
    case 1: return archive ? 4000 + b.tm_hour : 4200 + b.tm_min;
    case 2: return 550 + (archive ? b.tm_hour : 0);
    case 3: return monthly ? 900000 + b.tm_mday : archive ? 1250 + s : 123456 + hours;
    case 6: return monthly ? 800000 + b.tm_mday : archive ? 2050 + 10 * s : 234567 + 2 * hours + s;
    case 9: return 60 + s;
    case 12: return monthly ? 700000 + b.tm_mday : archive ? 1500 + 250 * s : 345678 + hours;
    case 17: return monthly ? 0x00AB0000 + 700 : kind == 0 ? 1 : kind == 1 ? 24 : hours;
    default: return 0;
  }
}

float Vkt7Meter::FloatValue(int number, int kind, time_t t) {
  const int s = number >= 22 ? 1 : 0;
  return (kind <= 3 ? 10.25f : 12.5f) + s + (t % 2 == 0 ? 0.0f : 0.0f);
}

time_t Vkt7Meter::Now() const { return m_options.clock ? m_options.clock->Now() : time(nullptr); }
time_t Vkt7Meter::NewestHourly() const { return Now() / 3600 * 3600 - 3600; }
time_t Vkt7Meter::NewestDaily() const { return Midnight(Midnight(Now()) - 1); }

bool Vkt7Meter::HasRecord(int kind, time_t stamp) const {
  if (kind == 0) {
    const time_t newest = NewestHourly();
    return stamp <= newest && stamp > newest - 3600 * static_cast<time_t>(m_options.hours) && stamp % 3600 == 0;
  }
  if (kind == 1 || kind == 3) {
    time_t d = NewestDaily();
    for (int i = 0; i < m_options.days; ++i, d = Midnight(d - 1))
      if (stamp == d) return true;
  }
  return false;
}

Bytes Vkt7Meter::Exception(const Bytes& request, uint8_t code) const {
  Bytes out = {static_cast<uint8_t>(m_options.address), static_cast<uint8_t>(request[3] | 0x80), code, 0};
  AppendModbusCrc(out);
  return out;
}

Bytes Vkt7Meter::ErrorAnswer(const Bytes& request) { return Exception(request, 4); }

Bytes Vkt7Meter::DataPack(bool* exception5) {
  *exception5 = false;
  Bytes data;
  const time_t now = Now();
  if (m_initPack) {
    m_initPack = false;
    data.assign(64, 0);
    data[61] = static_cast<uint8_t>(m_propertyFormat);
    return data;
  }
  if (m_kind == 6 && m_propertiesAsked) {
    for (int key = 44; key <= 56; ++key) {
      const std::string text = UnitText(key);
      if (m_propertyFormat == 1) {
        data.push_back(static_cast<uint8_t>(text.size()));
        data.push_back(0);
        data.insert(data.end(), text.begin(), text.end());
      } else {
        std::string padded = text.substr(0, 7);
        padded.resize(7, ' ');
        data.insert(data.end(), padded.begin(), padded.end());
      }
      data.push_back(192);
      data.push_back(0xFF);
    }
    for (int key = 57; key <= 76; ++key) data.insert(data.end(), {static_cast<uint8_t>(Power(key)), 192, 0xFF});
    return data;
  }
  ++m_packs;
  bool changed = false;
  const bool archive = m_kind <= 3;
  if (m_change != ListChange::None && archive) {
    changed = true;
    m_active.push_back({78, 1});
    if (m_change == ListChange::Exception) {
      m_change = ListChange::None;
      *exception5 = true;
      return data;
    }
    m_change = ListChange::None;
  }
  const time_t t = archive ? m_recordStamp : now;
  for (size_t i = 0; i < m_wanted.size(); ++i) {
    const Vkt7Item& item = m_wanted[i];
    if (IsFloatItem(item.number)) {
      PutFloat(data, FloatValue(item.number, m_kind, t));
    } else if (item.number == 77 || item.number == 78) {
      data.push_back(item.number == 77 ? 0x2A : 0x20);
      for (int k = 1; k < item.size; ++k) data.push_back(0);
    } else {
      PutLe(data, RawValue(item.number, m_kind, t), item.size);
    }
    uint8_t quality = 192, status = 0xFF;
    if (!archive && item.number < 44 && IsTotalItem(item.number) != (m_kind == 5)) quality = 4;  // not of this kind
    if (item.number == 31) quality = 12;                                                          // TV2 P1 failed
    if (item.number == 22) status = 1;                                                            // TV2 T1 out of range
    if (changed && i == 0) status = 5;
    data.push_back(quality);
    data.push_back(status);
  }
  return data;
}

Bytes Vkt7Meter::Read(const Bytes& request, int reg, int count) {
  Bytes data;
  const time_t now = Now();
  switch (reg) {
    case 0x3FFE: {
      bool exception5 = false;
      data = DataPack(&exception5);
      if (exception5) return Exception(request, 5);
      break;
    }
    case 0x3FFC:
      for (const Vkt7Item& item : m_active)
        data.insert(data.end(), {static_cast<uint8_t>(item.number), 0, 0, 0x40, static_cast<uint8_t>(item.size), 0});
      break;
    case 0x3FFB: {
      const struct tm b = Local(now);
      data = {static_cast<uint8_t>(b.tm_mday), static_cast<uint8_t>(b.tm_mon + 1), static_cast<uint8_t>(b.tm_year - 100),
              static_cast<uint8_t>(b.tm_hour), static_cast<uint8_t>(b.tm_min), static_cast<uint8_t>(b.tm_sec)};
      break;
    }
    case 0x3FF9:
      if (m_version == 0) {
        data = {m_reportDay, 0, 0, 0};
      } else {
        data.assign(16, 0);
        data[0] = m_version;
        const uint16_t word = static_cast<uint16_t>(5 << 9);  // scheme 5 of TV1
        data[1] = word & 0xFF, data[2] = word >> 8;
        data[14] = m_reportDay;
      }
      break;
    case 0x3FF8: {
      data.assign(128, 0);
      auto single = [&](int at, float f) { memcpy(&data[static_cast<size_t>(at)], &f, 4); };
      if (m_flashPage == 0x28) {
        data[18] = 550 & 0xFF, data[19] = 550 >> 8;  // cold water 5.5
        single(64, 30.5f), single(68, 1.5f), single(108, 29.5f), single(112, 1.25f);
      } else if (m_flashPage == 0x29) {
        single(78, 20.5f), single(82, 0.5f), single(122, 19.5f);
        float m2min = 0.75f;
        uint8_t b[4];
        memcpy(b, &m2min, 4);
        data[126] = b[0], data[127] = b[1];
        m_flashHigh[0] = b[2], m_flashHigh[1] = b[3];
      } else if (m_flashPage == 0x2A) {
        data[0] = m_flashHigh[0], data[1] = m_flashHigh[1];
      }
      break;
    }
    case 0x3FF6: {
      auto date = [&](time_t t, bool hour) {
        const struct tm b = Local(t);
        data.insert(data.end(), {static_cast<uint8_t>(b.tm_mday), static_cast<uint8_t>(b.tm_mon + 1),
                                 static_cast<uint8_t>(b.tm_year - 100), static_cast<uint8_t>(hour ? b.tm_hour : 0)});
      };
      date(NewestHourly() - 3600 * static_cast<time_t>(m_options.hours - 1), true);
      date(now, true);
      if (!m_twoDates) {
        time_t d = NewestDaily();
        for (int i = 1; i < m_options.days; ++i) d = Midnight(d - 1);
        date(d, false);
      }
      break;
    }
    default:
      return Exception(request, 2);
  }
  (void)count;
  Bytes out(3 + data.size());
  out[0] = static_cast<uint8_t>(m_options.address), out[1] = 0x03, out[2] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 3);
  AppendModbusCrc(out);
  return out;
}

Bytes Vkt7Meter::Write(const Bytes& request, int reg, const uint8_t* data, int n) {
  switch (reg) {
    case 0x3FFF:
      if (request[8] == 0xCC) {
        m_initPack = true;
        m_propertiesAsked = false;
      } else if (request[8] == 0xC6) {
        m_propertiesAsked = true;
      } else {
        m_wanted.clear();
        for (int i = 0; i + 4 < n; i += 6) m_wanted.push_back({data[i], data[i + 4]});
      }
      break;
    case 0x3FFD:
      m_kind = n > 0 ? data[0] : 4;
      break;
    case 0x3FFB: {
      if (n < 4) return Exception(request, 3);
      struct tm b = {};
      b.tm_mday = data[0], b.tm_mon = data[1] - 1, b.tm_year = data[2] + 100, b.tm_hour = data[3], b.tm_isdst = -1;
      const time_t stamp = mktime(&b);
      if (!HasRecord(m_kind, stamp)) return Exception(request, 3);
      m_recordStamp = stamp;
      break;
    }
    case 0x3FF7:
      m_flashPage = n > 0 ? data[0] : 0;
      break;
    default:
      return Exception(request, 2);
  }
  Bytes out = {static_cast<uint8_t>(m_options.address), 0x10, request[4], request[5], request[6], request[7]};
  AppendModbusCrc(out);
  return out;
}

Bytes Vkt7Meter::Answer(const Bytes& request) {
  const int reg = request[4] << 8 | request[5];
  if (request[3] == 0x03) return Read(request, reg, request[6] << 8 | request[7]);
  if (request[3] == 0x10) {
    const int n = request[8] == 0xCC ? 4 : request[8];
    return Write(request, reg, request.data() + 9, n);
  }
  return Exception(request, 1);
}

int Vkt7Make::FrameLength(const uint8_t* buf, size_t len) const {
  if (len >= 1 && buf[0] != 0xFF) return -1;
  if (len >= 2 && buf[1] != 0xFF) return -1;
  if (len < 9) return 0;
  int n;
  if (buf[3] == 0x03)
    n = 10;
  else if (buf[3] == 0x10)
    n = buf[8] == 0xCC ? 15 : 9 + buf[8] + 2;  // the connection start carries four bytes
  else
    return -1;
  if (len < static_cast<size_t>(n)) return 0;
  const uint16_t crc = ModbusCrc16(buf + 2, static_cast<size_t>(n - 4));
  if (buf[n - 2] != (crc & 0xFF) || buf[n - 1] != (crc >> 8)) return -1;
  return n;
}

std::string Vkt7Make::CommandOf(const Bytes& request) const {
  char name[16];
  snprintf(name, sizeof name, "%s%02X%02X", request[3] == 0x10 ? "W" : "R", request[4], request[5]);
  return name;
}

std::unique_ptr<Meter> Vkt7Make::NewMeter(const MeterOptions& options) const {
  return std::unique_ptr<Meter>(new Vkt7Meter(options));
}

}  // namespace metersim
