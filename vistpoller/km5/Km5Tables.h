// The KM-5 meter's tables as the driver reads them: the current-value pages with their
// firmware gates and value fields, the status bits, the EEPROM cells of the flow limits,
// the archive parameters per model, and the maps from driver names to published item
// names and archive codes. Constant data built before main; any thread may read it.
#pragma once

#include <map>
#include <string>

namespace km5 {

// Commands of the KM-5 protocol.
enum Command : unsigned char {
  kCmdIdentity = 0x00,
  kCmdStatus = 0x08,
  kCmdVersion = 0x09,
  kCmdEeprom = 0x0E,
  kCmdPage = 0x2C,
  kCmdArchiveInfo = 0x33,
  kCmdRecordByDate = 0x34,
  kCmdErrorRecord = 0x37,
  kCmdRecord = 0x41,
  kCmdFlows = 0x5F,
  kCmdMeasured = 0x7B,
};

// Archive types of the archive queries.
enum ArchiveType { kHourly = 0, kDaily = 1, kMonthly = 2, kYearly = 3, kErrors = 4 };
const char* archiveTypeName(int type);

// What decides the name of a value field besides its own name.
enum class NameRule {
  Plain,     // always `name`
  Gvs,       // `alt` when the meter is a model 1 on a "gvs" heat system
  Model3,    // `alt` for model 3
  Model5or6, // `alt` for models 5 and 6
  Model6,    // `alt` for model 6
};

struct ValueField {
  int offset;  // reply data byte of the value's first byte
  const char* name;
  const char* alt;
  NameRule rule;
  bool gated;  // false: stored even when the page's gate is not passed
};

// One request of the current-value pack and the values of its reply.
struct CurrentPage {
  unsigned char command;
  unsigned char selector;
  float gate;             // firmware version at least this (0: none); an AT-T passes all
  bool clock;             // the meter clock page
  bool gvsConversion;     // on a GVS meter also "GVSConversion" = 1.0
  const ValueField* fields;
  int fieldCount;
};

// The eleven requests in the order they are sent.
const CurrentPage* currentPages();
const int kCurrentPageCount = 11;

// Whether a version passes a gate (single precision, so 2.10 passes 2.1).
bool passesGate(float version, float gate, bool isATT);

// Status bit -> Cstatus bits.
struct StatusBit {
  int dataByte;  // d2, d4, d5
  int bit;
  unsigned cstatus;
};
const StatusBit* statusBits();
const int kStatusBitCount = 9;

// EEPROM cells of the flow limits of one meter kind (plain, or a KM-5-6i heat system).
struct FlowLimitCells {
  int m1max, m1minPercent, m2max, m2minPercent;
};
// The cells for a plain meter, or for subsystem 0..2 of a KM-5-6i; null for another.
const FlowLimitCells* flowLimitCells(bool km56i, int subsystem);

// One value of an archive record, by its place in the record.
struct ArchiveParam {
  int place;  // 1..14
  bool present;
  const char* name;
  int kind;  // 1 total (the record's time), 0 value over the record's interval
};
// The fourteen entries of a model (1..7); null for any other model.
const ArchiveParam* archiveParams(int model);
const int kArchiveParamCount = 14;

// Driver name -> item name of current values ("Tp" -> "IT1"); others unchanged.
const std::map<std::string, std::string>& momentNames();
// Driver name -> archive code, hourly and daily; others unchanged.
const std::map<std::string, std::string>& hourlyCodes();
const std::map<std::string, std::string>& dailyCodes();
// The archive code of error records.
extern const char* const kErrorCode;

}  // namespace km5
