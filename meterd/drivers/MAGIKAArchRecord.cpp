/*
 * Decodes archive records column by column: two loops, one for each template generation, move a
 * byte position along the record and check that a column fits the buffer before reading it. The
 * old loop takes width and form from the dictionary row, so a name without a row moves nothing;
 * the 2013 loop takes them from the item's type digit, so a name without a row is still stepped
 * over. A date column sets the shared record time, which stamps the values that follow; values
 * ahead of it carry the time the caller passed in. On -1, values already handed out stay in the
 * list.
 */
#include "meterd/drivers/MAGIKAArchRecord.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/archive_dates.h"
#include "meterd/drivers/CMAGIKAAXXXConnector.h"
#include "meterd/daemon/logger.h"

namespace {

std::string Printf(const char* fmt, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, v);
  return buf;
}
// Six significant digits without trailing zeros, so 90 / 60 gives "1.5"; Fixed keeps six decimals,
// so 10 gives "10.000000".
std::string General(double v) { return Printf("%g", v); }
std::string Fixed(double v) { return Printf("%f", v); }

// `t` moved on by `add` seconds; a time that is no date (-1) stays no date.
long Later(long t, long add) { return t < 0 ? t : t + add; }

// Two decimal digits in one byte: 0x24 gives 24. Digits above 9 are not rejected; the largest
// result, 165 for 0xFF, still fits the byte.
unsigned Bcd(unsigned char b) { return static_cast<unsigned char>((b >> 4) * 10 + (b & 0x0F)); }

// Takes a two-digit year of this century and a month from 1: struct tm counts years from 1900 and
// months from 0, so 17 becomes 117 and March becomes 2. A tm_isdst of -1 leaves open whether
// summer time applies.
long LocalTime(int year, int month, int day, int hour) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = year + 100;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return archive_dates::RecordTimeAsLong(archive_dates::LocalSeconds(&t));
}

float FloatOfBits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// A register buffer as the bytes of a record, never read past its end.
class Record {
 public:
  // Keeps the pointer without copying, so the registers must outlive the Record. W, R and
  // BigEndian check no bounds themselves; call Has first.
  Record(const unsigned short* regs, int count) : m_regs(regs), m_bytes(2 * count) {}
  bool Has(int pos, int n) const { return pos >= 0 && n >= 0 && pos + n <= m_bytes; }
  // W counts bytes in transmission order. R swaps the two bytes within a register, as the float
  // test spells out: R(2) is W(3) and R(1) is W(0).
  unsigned char W(int pos) const { return CMAGIKAAXXXConnector::ByteW(m_regs, pos); }
  unsigned char R(int pos) const { return CMAGIKAAXXXConnector::ByteR(m_regs, pos); }
  // n bytes from pos, most significant first.
  uint64_t BigEndian(int pos, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | W(pos + i);
    return v;
  }
  int Bytes() const { return m_bytes; }

 private:
  const unsigned short* m_regs;
  int m_bytes;
};

// Inserting at the front leaves the last column of the template first in the list. The name serves
// only the log line.
void Hand(std::list<OneParameterFromHCD>* out, JSONRPCparameter param, JSONRPCParameterType type,
          const std::string& text, const std::string& unit, long time, const std::string& name) {
  out->push_front(OneParameterFromHCD(param, type, text, unit, OPC_GOOD, 0, 0, time));
  METERD_LOG(addDebug, "ChcdMAGIKAAXXX::parseArchString %ld: %d %s = %s", time, static_cast<int>(param), name.c_str(),
                      text.c_str());
}

}  // namespace

int parseArchString(const MagikaOldDict& dict, const unsigned short* buffer, int regs,
                    const std::vector<std::string>& items, std::list<OneParameterFromHCD>* out, long& recordTime) {
  const Record rec(buffer, regs);
  int p = 0;
  bool sawTotalTime = false;
  for (const std::string& item : items) {
    std::string key = item;
    // A repeated total time column is looked up under its own key, so its row can give it a width
    // without reporting the value twice. The flag starts afresh with each record.
    if (item.find("sTNORM") != std::string::npos) {
      if (sawTotalTime) key = "sTNORMr";
      sawTotalTime = true;
    }
    auto found = dict.find(key);
    if (found == dict.end()) continue;
    const _MAGIKAAXXX_ATR& row = found->second;
    // Applies to one-byte and two-byte columns only: 0x5A is 90 minutes and comes out as 1.5.
    const bool minutesToHours = row.code == 87 || row.code == 105;
    int width = 0;
    switch (row.kind) {
      case MK_BYTE: width = 1; break;
      case MK_WORD: width = 2; break;
      case MK_SKIP4: width = 4; break;
      case MK_INT24: width = 3; break;
      case MK_FLOAT: width = 4; break;
      // The code 78 column holds day, month, year and hour together, so other date columns take no
      // bytes of their own.
      case MK_DATE: width = row.code == 78 ? 4 : 0; break;
      default: return -1;
    }
    if (!rec.Has(p, width)) return -1;
    // The memory-order float of an odd position takes a byte on either side of its four.
    if (row.kind == MK_FLOAT && !rec.Has(p & ~1, ((p + 3) | 1) - (p & ~1) + 1)) return -1;
    std::string text;
    switch (row.kind) {
      case MK_BYTE: {
        const unsigned char b = rec.W(p);
        if (minutesToHours)
          text = General(static_cast<float>(b) / 60.0f);
        else if (row.code == 98)
          text = std::to_string(MagikaErrorWord(b));
        else
          text = std::to_string(b);
        break;
      }
      // Least significant byte first, the reverse of the 2013 integers: 2C 01 is 300.
      case MK_WORD: {
        const unsigned v = rec.W(p) | (rec.W(p + 1) << 8);
        text = minutesToHours ? General(static_cast<float>(v) / 60.0f) : std::to_string(v);
        break;
      }
      case MK_INT24:
        text = std::to_string(rec.W(p) | (rec.W(p + 1) << 8) | (static_cast<unsigned>(rec.W(p + 2)) << 16));
        break;
      case MK_FLOAT: {
        const bool integral = row.type == JPT_DAILY_INTEGRAL_ARCH || row.type == JPT_HOURLY_INTEGRAL_ARCH;
        // Through R's swap, an even p reads W(p) to W(p+3) forwards for ordinary types and
        // backwards for integral ones. An odd p reaches outside its four bytes: p = 1 reads W(3),
        // W(0), W(5), W(2), which is why six bytes from 0 were checked above.
        const int order[4] = {integral ? p + 2 : p + 1, integral ? p + 3 : p, integral ? p : p + 3,
                              integral ? p + 1 : p + 2};
        uint32_t bits = 0;
        for (int i : order) bits = (bits << 8) | rec.R(i);
        text = General(FloatOfBits(bits));
        break;
      }
      case MK_DATE:
        if (row.code == 78) {
          const int day = Bcd(rec.W(p)), month = Bcd(rec.W(p + 1)), year = Bcd(rec.W(p + 2));
          int hour = Bcd(rec.W(p + 3));
          long add = 0;
          // Hour 24 ends the day. 05 03 17 24 is taken as 5 March 2017, hour 0, plus 86400
          // seconds, which in UTC is midnight on 6 March. The type tested is that of the date row
          // itself.
          if (row.type == JPT_HOURLY_ARCH && hour == 24) {
            hour = 0, add = 86400;
            METERD_LOG(addDebug, "ChcdMAGIKAAXXX::parseArchString find 24 hour. Added 86400.");
          } else if (row.type == JPT_DAILY_ARCH) {
            hour = 0;
          }
          // Later keeps a failed conversion at -1; plain addition would turn it into 86399, which
          // looks like a real time.
          recordTime = Later(LocalTime(year, month, day, hour), add);
          METERD_LOG(addDebug, "ChcdMAGIKAAXXX::parseArchString date %02d.%02d.%02d %02d", day, month, year, hour);
        }
        break;
      default:
        break;
    }
    // Skipped and date columns leave the text empty and rows with JP_NONE are not reported, yet
    // the position below still moves past their bytes.
    if (row.param != JP_NONE && !text.empty()) Hand(out, row.param, row.type, text, row.unit, recordTime, item);
    p += width;
  }
  return 0;
}

_MAGIKAAXXX_TEMPLATE_ITEM parseNewArchTemplateParam(const std::string& item) {
  _MAGIKAAXXX_TEMPLATE_ITEM r;
  // Too short for a digit and a name: the default type code 19 stays, and parseArchString2013 ends
  // the record on it.
  if (item.size() < 2) return r;
  unsigned char c = static_cast<unsigned char>(item[0]);
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  // Digits stand for 0 to 9 and letters continue from A = 10, so 'h' is raised to 'H' and gives 72
  // - 55 = 17.
  r.typeCode = (c > '9' ? c - 55 : c - 48) & 0xFF;
  std::vector<std::string> parts;
  CMAGIKAAXXXConnector::split(item, &parts, '@');
  if (parts.empty()) return r;
  r.name = parts[0].substr(1);
  if (parts.size() == 2) {
    std::vector<std::string> numbers;
    CMAGIKAAXXXConnector::split(parts[1], &numbers, '.');
    // atoi gives 0 for text that is no number, and the cast keeps the low eight bits, so 300
    // becomes 44.
    if (!numbers.empty()) r.group = static_cast<unsigned char>(atoi(numbers[0].c_str()));
    if (numbers.size() == 2) {
      r.index = static_cast<unsigned char>(atoi(numbers[1].c_str()));
      r.name += std::to_string(r.index);
    }
  }
  return r;
}

int parseArchString2013(const MagikaNewDict& dict, const unsigned short* buffer, int regs,
                        const std::vector<std::string>& items, std::list<OneParameterFromHCD>* out, long& recordTime) {
  const Record rec(buffer, regs);
  int p = 0;
  for (const std::string& raw : items) {
    const _MAGIKAAXXX_TEMPLATE_ITEM item = parseNewArchTemplateParam(raw);
    auto found = dict.find(item.name);
    const _MAGIKAAXXX_NEW_ATR* row = found == dict.end() ? nullptr : &found->second;
    // True only when a row exists, so the code below may use row->divisor without a null check.
    // Divisors 0 and 1 mean no scaling, which keeps integers out of float and prints all their
    // digits.
    const bool divide = row && row->divisor != 0.0f && row->divisor != 1.0f;
    // An unsigned or signed integer column of n bytes, divided when the row says so.
    auto integer = [&](int n, bool isSigned) -> std::string {
      uint64_t u = rec.BigEndian(p, n);
      int64_t s = static_cast<int64_t>(u);
      // Copies the sign bit into the upper bytes: FF 38 over two bytes becomes -200. Eight-byte
      // values already fill the integer, and shifting by 64 bits would be undefined.
      if (isSigned && n < 8 && (u >> (8 * n - 1)) & 1) s = static_cast<int64_t>(u | (~0ULL << (8 * n)));
      if (divide) return General((isSigned ? static_cast<float>(s) : static_cast<float>(u)) / row->divisor);
      return isSigned ? std::to_string(s) : std::to_string(u);
    };
    int width = 0;
    std::string text;
    switch (item.typeCode) {
      case 0: {
        // Reads all four date bytes at once, as plain binary rather than BCD, but moves on by one;
        // the Month, Year and Hour items that follow each step over their own byte. Moving by four
        // here would count those bytes twice.
        if (item.name == "Day") {
          if (!rec.Has(p, 4)) return -1;
          const int day = rec.W(p), month = rec.W(p + 1), year = rec.W(p + 2);
          int hour = rec.W(p + 3);
          long add = 0;
          if (row && row->type == JPT_HOURLY_ARCH && hour > 23) {
            hour = 0, add = 86400;
            METERD_LOG(addDebug, "ChcdMAGIKAAXXX::parseArchString2013 find 24 hour. Added 86400.");
          } else if (row && row->type == JPT_DAILY_ARCH) {
            hour = 0;
          }
          recordTime = Later(LocalTime(year, month, day, hour), add);
          METERD_LOG(addDebug, "ChcdMAGIKAAXXX::parseArchString2013 date %02d.%02d.%02d %02d", day, month, year, hour);
          p += 1;
          continue;
        }
        if (item.name == "Month" || item.name == "Year" || item.name == "Hour") {
          if (!rec.Has(p, 1)) return -1;
          p += 1;
          continue;
        }
        width = 1;
        if (!rec.Has(p, width)) return -1;
        // An undivided error byte is translated to the error word, so 0x87 is reported as 33286.
        if (item.name == "Err" && !divide)
          text = std::to_string(MagikaErrorWord(rec.W(p)));
        else
          text = integer(1, false);
        break;
      }
      // The bounds check has to come before the call, since integer reads at p unchecked. Most
      // significant byte first: 01 02 is 258.
      case 1: case 12: width = 2; if (!rec.Has(p, width)) return -1; text = integer(2, false); break;
      case 2: case 6: width = 3; if (!rec.Has(p, width)) return -1; text = integer(3, false); break;
      case 3: width = 4; if (!rec.Has(p, width)) return -1; text = integer(4, false); break;
      case 4: width = 1; if (!rec.Has(p, width)) return -1; text = integer(1, false); break;
      case 5: width = 2; if (!rec.Has(p, width)) return -1; text = integer(2, true); break;
      case 7: width = 4; if (!rec.Has(p, width)) return -1; text = integer(4, true); break;
      case 8: {
        width = 4;
        if (!rec.Has(p, width)) return -1;
        // Assembled in transmission order, so odd and even positions read alike, unlike the old
        // template's floats.
        const float f = FloatOfBits(static_cast<uint32_t>(rec.BigEndian(p, 4)));
        text = divide ? General(f / row->divisor) : Fixed(f);
        break;
      }
      case 9: {
        width = 8;
        if (!rec.Has(p, width)) return -1;
        const uint64_t bits = rec.BigEndian(p, 8);
        double d;
        memcpy(&d, &bits, sizeof d);
        text = divide ? General(d / row->divisor) : Fixed(d);
        break;
      }
      case 10: width = 1; if (!rec.Has(p, width)) return -1; text = std::to_string(Bcd(rec.W(p))); break;
      // Signed hundredths: FF 9C is -100 and gives -1. The cast to int16_t supplies the sign; type
      // 14 omits it, so 27 10 gives 100. Neither applies the row's divisor.
      case 13: {
        width = 2;
        if (!rec.Has(p, width)) return -1;
        text = General(static_cast<int16_t>(rec.BigEndian(p, 2)) / 100.0);
        break;
      }
      case 14: width = 2; if (!rec.Has(p, width)) return -1; text = General(rec.BigEndian(p, 2) / 100.0); break;
      case 15: width = 8; if (!rec.Has(p, width)) return -1; text = integer(8, false); break;
      case 16: width = 8; if (!rec.Has(p, width)) return -1; text = integer(8, true); break;
      // The first byte sets the length and is counted in it: 3 means five bytes in all. It is
      // checked alone before it is read, then the whole column is checked.
      case 17:
        if (!rec.Has(p, 1)) return -1;
        width = 2 + rec.W(p);
        if (!rec.Has(p, width)) return -1;
        break;
      case 18: {
        // An empty text is a lone zero byte and takes a width of 1.
        int end = p;
        while (rec.Has(end, 1) && rec.W(end) != 0) ++end;
        if (!rec.Has(end, 1)) return -1;  // no end of the text inside the buffer
        width = end - p + 1;              // the text and its zero byte
        break;
      }
      default:  // 11 and 19 and above: the record cannot be read on
        return -1;
    }
    // Unlike the old template, a row whose parameter is JP_NONE is handed on too.
    if (row && !text.empty()) Hand(out, row->param, row->type, text, row->unit, recordTime, item.name);
    p += width;
  }
  return 0;
}
