// What the TSRV-024M and TSRV-042 drivers share on the Modbus port: the chunked register
// read, the identification reply, the request of the vendor function 0x41 for an archive
// record of a date, the shape check of its reply, and the meter clock.
//
// Pure helpers and single port calls; the callers run on their driver thread.
#pragma once

#include <cstdint>
#include <string>

class CModbusConnector;

namespace tsrv {

static const int kVendorFunction = 0x41;
static const int kArchiveRequestLength = 13;
static const int kReplyBufferLength = 256;

// Reads `count` registers from `addr` (function 4 when `input`, else 3) in requests of at
// most `maxRegs` (0: all at once), each into the next part of `dest`. A block counts
// only when every request arrived: `count`, else 0 (the registers that came stay in dest).
int ReadBlock(CModbusConnector* port, int slave, int addr, int count, unsigned short* dest, int maxRegs, bool input,
              bool led);

// The identification reply (function 17): `returned` data bytes at `data`. The text runs
// to the first zero byte among them, its controls and stray bytes escaped (it becomes
// MeterModel and log lines: common/shown_text.h); the largest request is data byte 40 when it came,
// else 0 (no limit).
void ParseSlaveId(const unsigned char* data, int returned, std::string* text, int* maxRegs);

// The 13 bytes of an archive request for the record of local time `t0` (seconds 0).
void ArchiveRequest(unsigned char* buf, int slave, int archive, long t0);

// Whether the reply is a 0x41 reply of `slave` (its address and function bytes).
bool ReplyIsFrom(const unsigned char* reply, int slave);
// The meter counts its local time as seconds since 1970 as if it were UTC: the calendar
// fields of `raw` read as local time.
long MeterClock(uint32_t raw);
// Whether four record-time bytes are all 0x00 or all 0xFF (no record).
bool EmptyTime(const unsigned char* time);

}  // namespace tsrv
