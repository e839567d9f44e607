// Decoders of the VIST description and current-value packets. Each takes a whole binary
// packet as it lies in a reply buffer (header "HPT", length, checksum, type, then the
// payload at byte 6) and reads only inside that buffer: a packet shorter than its length
// byte or its mask promises reads the buffer's zeros.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vistpoller/vist/VistBytes.h"

// The value of a slot whose mask bit is clear (the single-precision -123.333).
const double kVistAbsentValue = -123.33300018310547;
const int kVistValueSlots = 15;
// Payload lengths of a virtual device's specification (type 31) and configuration (type 33).
const size_t kVistSpecLength = 151;
const size_t kVistConfigLength = 26;

enum VistValueMode { kVistIntegrators = 0, kVistMoments = 1 };

struct VistCurrentValues {
  uint32_t mask = 0;     // as received
  uint32_t result = 0;   // the mask with the suppressed pressures cleared
  uint32_t leftOver = 0; // mask bits not consumed (a warning)
  bool swap = false;     // multi-byte values big-endian
  bool hasTime = false;
  uint8_t timeBytes[6] = {0, 0, 0, 0, 0, 0};
  int64_t meterTime = 0;
  bool hasStatus = false;  // moments: the status word after the values
  uint32_t status = 0;
};

// Integrators carry the meter time first when `swVersion` > 101. Slots whose values are
// not reached keep what they held.
VistCurrentValues decodeCurrentValues(int mode, const VistBytes& packet, int swVersion,
                                      double slots[kVistValueSlots]);

// The device specials (type 30): firmware, model and serial number texts.
struct VistSpecials {
  std::string firmware;  // at most 63 bytes
  std::string model;     // UTF-8, at most 127 bytes
  int32_t serial = 0;
};
VistSpecials decodeSpecials(const VistBytes& packet);

// A virtual device's specification (type 31).
struct VistVirtDevSpec {
  std::string name;  // UTF-8, at most 40 bytes
  uint32_t typeWord = 0;
  bool mass = false;
  double minimum[3] = {0, 0, 0};
  double maximum[3] = {0, 0, 0};
  bool limitKnown[3] = {false, false, false};  // false for an exponent above 6
  int pt4 = 0, dT = 0, qpoint = 0;
  int fQ = 0;
  int iG1 = 0, iT1 = 0, iT2 = 0, iG2 = 0, iT3 = 0, r131 = 0, r132 = 0;
  int fDV = 0, iDV1 = 0, iDV2 = 0, fDG = 0, iDG1 = 0, iDG2 = 0;  // logged only
  uint8_t reserved[16] = {};                                      // bytes 131 to 146
  uint32_t activeErrors = 0;
  bool hasFormula = false;  // fQ 0 to 3
  std::string formula;
  int weighted = 0;
};
VistVirtDevSpec decodeVirtDevSpec(const VistBytes& packet, bool swap);

// A virtual device's configuration (type 33): DN1 to DN3.
struct VistVirtDevConfig {
  int dn[3] = {0, 0, 0};
};
VistVirtDevConfig decodeVirtDevConfig(const VistBytes& packet);

// The first `count` bytes of a packet's payload, zeros past the end of the reply (for the log).
std::vector<uint8_t> vistPayloadBytes(const VistBytes& packet, size_t count);
