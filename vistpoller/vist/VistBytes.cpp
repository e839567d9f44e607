/*
 * Turns raw reply bytes into numbers, texts and unix times for the packet decoders. Multi-byte
 * reads go through field, which builds the value most significant byte first by way of at, so a
 * missing byte counts as zero; signedField then narrows that result to the field's width to
 * recover the sign. The decoders convert meter texts to UTF-8 before cutting them, because the
 * conversion lengthens a Cyrillic letter to two bytes.
 */
#include "vistpoller/vist/VistBytes.h"

#include <cstdio>
#include <ctime>

uint64_t VistBytes::field(size_t i, int width, bool bigEndian) const {
  uint64_t v = 0;
  for (int k = 0; k < width; ++k) {
    // Little-endian input is walked from its last byte back, so one shift loop serves both orders:
    // E8 03 at width 2 gives 0x03, then 0x3E8, which is 1000.
    const size_t at = bigEndian ? i + static_cast<size_t>(k) : i + static_cast<size_t>(width - 1 - k);
    v = (v << 8) | this->at(at);
  }
  return v;
}

int64_t VistBytes::signedField(size_t i, int width, bool bigEndian) const {
  const uint64_t v = field(i, width, bigEndian);
  // The cast to the field's own width extends the sign: FF FF at width 2 becomes -1, not 65535.
  switch (width) {
    case 1: return static_cast<int8_t>(v);
    case 2: return static_cast<int16_t>(v);
    case 4: return static_cast<int32_t>(v);
    default: return static_cast<int64_t>(v);
  }
}

uint8_t VistBytes::sum(size_t from, size_t to) const {
  uint8_t s = 0;
  for (size_t i = from; i < to && i < size_; ++i) s = static_cast<uint8_t>(s + data_[i]);
  return s;
}

std::string VistBytes::text(size_t i, size_t limit) const {
  std::string out;
  for (size_t k = i; k < size_ && out.size() < limit && data_[k] != 0; ++k) out.push_back(static_cast<char>(data_[k]));
  return out;
}

int64_t mktimeFromBytes(const uint8_t* t, const uint8_t* d) {
  struct tm when = {};
  when.tm_hour = t[0];
  when.tm_min = t[1];
  when.tm_sec = t[2];
  when.tm_mday = d[0];
  // struct tm counts months from 0 and years from 1900, so month 6 is stored as 5 and year 26 as
  // 126.
  when.tm_mon = d[1] - 1;
  when.tm_year = d[2] + 100;
  when.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&when));
}

std::string timeBytesToString(const uint8_t* b) {
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", b[0], b[1], b[2]);
  return text;
}

std::string cp1251ToUtf8(const std::string& text) {
  std::string out;
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    // The letters need two lead bytes: 0xC0 to 0xEF become D0 90 to D0 BF, and 0xF0 to 0xFF become
    // D1 80 to D1 8F.
    if (b >= 0xC0 && b <= 0xEF) {
      out.push_back(static_cast<char>(0xD0));
      out.push_back(static_cast<char>(b - 0x30));
    } else if (b >= 0xF0) {
      out.push_back(static_cast<char>(0xD1));
      out.push_back(static_cast<char>(b - 0x70));
    } else if (b == 0xA8) {
      out += "\xD0\x81";
    } else if (b == 0xB8) {
      out += "\xD1\x91";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string cutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off over continuation bytes to the start of the character that was cut.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

uint32_t vistStatusToErrorBits(uint32_t s, bool extended) {
  struct BitRow {
    int statusBit;
    uint32_t errorBit;
    bool extendedOnly;
  };
  // Status bits 16 to 23 and 29 have no row and are dropped. Bits 11 to 13 do not map in ascending
  // order, so the table cannot be replaced by a shift.
  static const BitRow kRows[] = {
      {0, 0x2, false},        {1, 0x4, false},        {2, 0x8, false},        {3, 0x10, false},
      {4, 0x20, false},       {5, 0x40, false},       {6, 0x80, false},       {7, 0x100, false},
      {8, 0x20000, false},    {9, 0x40000, false},    {10, 0x80000, false},   {11, 0x200000, false},
      {12, 0x400000, false},  {13, 0x100000, false},  {14, 0x800000, false},  {15, 0x1000000, false},
      {24, 0x200, false},     {25, 0x400, false},     {26, 0x800, false},     {27, 0x1000, false},
      {28, 0x2000, false},    {30, 0x10000, true},    {31, 0x8000, true},
  };
  uint32_t e = 0;
  for (const BitRow& row : kRows)
    if ((s >> row.statusBit) & 1u && (extended || !row.extendedOnly)) e |= row.errorBit;
  return e;
}
