// What the VIST-Modbus driver reads from a VIST meter and how each reply becomes current
// values, items and archive lines: the register-block tables (one start register per
// heat system), their parsers, the meter's status-word map and the archive field sizes.
//
// A parser is called by HCD_VISTmodbus::runBatch with the reply data of its block: the
// data bytes of the Modbus reply in wire order (function 20: the file response length, the
// reference type, then the record). The data always lies in a cleared reply buffer with
// kReplyDataSize readable bytes, so a reply shorter than the fields a parser reads gives
// zeros there; no parser reads past kReplyDataSize. Parsers write into the driver (its
// value lists, its archive queues, its item files) and report nothing else.
// Daemon thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vistpoller/vistmodbus/ModbusRtu.h"

class HCD_VISTmodbus;
struct VistRegisterBlock;

typedef void (*VistBlockParser)(HCD_VISTmodbus& driver, int arg, const uint8_t* data, const VistRegisterBlock& row);

struct VistRegisterBlock {
  const char* name;
  RtuRequestFn request;
  uint16_t count;  // registers; the archive record row: the record number to ask for
  uint16_t start[3];
  VistBlockParser parser;
  char kind;
};

// The reply buffer of one block and the data part the parsers see.
const int kReplyBufferSize = 512;
const int kReplyDataSize = kReplyBufferSize - 2;

extern const VistRegisterBlock vistSpecBlocks[3];
extern const VistRegisterBlock vistDataBlocks[11];
extern const VistRegisterBlock vistArchiveHeaderBlock;
extern const VistRegisterBlock vistArchiveRecordBlock;

// Bytes of each archive field, by mask bit 0 to 22.
extern const uint8_t archiveFieldSizes[23];
// 1 (the checksum) + the sizes of the fields whose bits are set in `mask`.
int archiveRecordLengthOf(uint32_t mask);

// The staging files (archive codes) an archive record of header mask `mask` goes to, in
// mask-bit order: the files whose newest lines tell how far the records reached.
std::vector<std::string> archiveRecordFiles(uint32_t mask);
// The staging files the archive header goes to, by the archive specifications the driver
// read last (parseArchiveSpecs).
std::vector<std::string> archiveHeaderFiles(const HCD_VISTmodbus& d);

// The meter's 32-bit status word as the common error-bit word.
uint32_t vistModbusStatusToErrorBits(uint32_t status);

void parseMainConfig(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parseSystemSpecs(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parseArchiveSpecs(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parseDateTime(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parse16BitArray(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parse32BitArray(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parseArchiveHeader(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
void parseArchiveRecord(HCD_VISTmodbus& d, int arg, const uint8_t* data, const VistRegisterBlock& row);
