/*
 * Carries the exchange steps of these meters: block reads split to the device's register limit,
 * the slave identification that supplies this limit, the vendor archive request with its reply
 * check, and clock conversion. A limit of 0 from the identification means an unlimited request in
 * the block read. Archive requests carry local calendar fields, while the meter's clock arrives as
 * a count of seconds.
 */
#include "meterd/drivers/TSRVModbus.h"

#include <cstring>
#include <ctime>

#include "common/shown_text.h"
#include "meterd/daemon/cmodbusconnector.h"

namespace tsrv {

int ReadBlock(CModbusConnector* port, int slave, int addr, int count, unsigned short* dest, int maxRegs, bool input,
              bool led) {
  int done = 0;
  while (done < count) {
    const int left = count - done;
    // With a limit of 8, a block of 20 registers is read as 8, 8 and 4.
    const int chunk = maxRegs > 0 && maxRegs < left ? maxRegs : left;
    const int got = input ? port->ReadInputRegisters(slave, addr + done, chunk, dest + done, led)
                          : port->ReadRegisters(slave, addr + done, chunk, dest + done, led);
    if (got <= 0) return 0;  // a block with a hole is not a block
    done += chunk;
  }
  return count;
}

void ParseSlaveId(const unsigned char* data, int returned, std::string* text, int* maxRegs) {
  text->clear();
  std::string raw;
  // The length is tested before the byte, so text without a closing zero ends at the received
  // length.
  for (int i = 0; i < returned && data[i] != 0; ++i) raw.push_back(static_cast<char>(data[i]));
  *text = showntext::shown(raw);
  *maxRegs = returned > 40 ? data[40] : 0;
}

void ArchiveRequest(unsigned char* buf, int slave, int archive, long t0) {
  const time_t t = t0;
  struct tm tm;
  localtime_r(&t, &tm);
  // The tm fields need adjusting: months count from 0 and years from 1900, so 2024 is held as 124
  // and sent as 24.
  const unsigned char req[kArchiveRequestLength] = {static_cast<unsigned char>(slave),
                                                   kVendorFunction,
                                                   static_cast<unsigned char>(archive >> 8),
                                                   static_cast<unsigned char>(archive),
                                                   0,
                                                   1,
                                                   1,
                                                   static_cast<unsigned char>(tm.tm_sec),
                                                   static_cast<unsigned char>(tm.tm_min),
                                                   static_cast<unsigned char>(tm.tm_hour),
                                                   static_cast<unsigned char>(tm.tm_mday),
                                                   static_cast<unsigned char>(tm.tm_mon + 1),
                                                   static_cast<unsigned char>(tm.tm_year % 100)};
  memcpy(buf, req, sizeof req);
}

bool ReplyIsFrom(const unsigned char* reply, int slave) {
  // The slave number is cut to one byte as in the request, so both compare alike. The reply must
  // hold at least two bytes.
  return reply[0] == static_cast<unsigned char>(slave) && reply[1] == kVendorFunction;
}

long MeterClock(uint32_t raw) {
  const time_t t = static_cast<time_t>(raw);
  struct tm tm;
  // The raw count holds wall-clock time as if it were UTC, so it is split without a zone and then
  // rebuilt as local time. In a zone three hours ahead of UTC, 10800 reads as 03:00 and becomes 0.
  gmtime_r(&t, &tm);
  // gmtime_r leaves this flag at 0, which would shift summer times by an hour; -1 lets mktime
  // decide.
  tm.tm_isdst = -1;
  return static_cast<long>(mktime(&tm));
}

bool EmptyTime(const unsigned char* time) {
  // All four bytes must agree, so a time with a single nonzero byte still counts as filled.
  const bool zeros = !time[0] && !time[1] && !time[2] && !time[3];
  const bool ones = time[0] == 0xFF && time[1] == 0xFF && time[2] == 0xFF && time[3] == 0xFF;
  return zeros || ones;
}

}  // namespace tsrv
