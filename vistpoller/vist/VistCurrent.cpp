// HCD_VIST: the meter's description and its current values (item files).
#include <cstdio>

#include "common/shown_text.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/vist/HCD_VIST.h"

namespace {

// Item names of the value slots by mask bit (null: read, not published).
const char* const kIntegratorItems[] = {"IT", "IQ1", "IQ2", "IQ3", "IM1", "IM2", "IM3", "IE"};
// The index is at once the mask bit, the slot in valueSlots and the position of the name, so an
// entry may be set to null but not removed: that would shift P1 to P3 onto the wrong slots.
const char* const kMomentItems[] = {"Q1", "Q2", "Q3", "M1", "M2", "M3", "T1",
                                    "T2", "T3", nullptr, "P1", "P2", "P3"};

// Error bits that mean the meter cannot count (the "SC" item is 0 then).
const uint32_t kStopCountBits = 0x66606;

// Writes only the slots whose mask bit is set. An item with a clear bit is left alone, so the
// absent-value marker in its slot is not published. `count` must not exceed the length of `names`.
void publish(HCD_VIST& d, uint32_t mask, const char* const* names, int count, int n) {
  for (int bit = 0; bit < count; ++bit)
    if (names[bit] && ((mask >> bit) & 1u)) setItemDouble(d.valueSlots[bit], d.uuid, names[bit], n);
}

}  // namespace

// Refreshes the description, then serves each virtual device in turn, with item numbers starting
// at 1. The loop counter is the member selected_subsystem because the request and flush methods
// read it. A count of zero or less publishes nothing.
void HCD_VIST::FlushCurrentValues() {
  log_->text("FlushCurrentValues");
  readDescription();
  for (selected_subsystem = 0; selected_subsystem < virtdev_cnt; ++selected_subsystem) {
    const int n = selected_subsystem + 1;
    setItemInt(2, uuid, "_DriverStatus", n);
    vistLogf(*log_, "virtdev_cnt = %dselected_subsystem = %d", virtdev_cnt, selected_subsystem);
    // Both replies are fetched before either is decoded, so when one request fails this device
    // gets only its _DriverStatus in this pass and the loop goes on to the next device.
    if (!requestIntegrators() || !requestMoments()) continue;
    setItemInt(serialNumber, uuid, "SerialNumber", n);
    setItemString(firmware, uuid, "Firmware", n);
    setItemString(meterModel, uuid, "MeterModel", n);
    setItemLong(ArchiveRecNum, uuid, "ArchiveRecNum", n);
    setItemLong(ArchiveRecMax, uuid, "ArchiveRecMax", n);
    setItemLong(ArchiveRecNew, uuid, "ArchiveRecNew", n);
    const uint32_t integrators = flush_values(kVistIntegrators, script.intBuff);
    // Only versions above 101 send the time with the integrators; flush_values has just stored it
    // in meterTime.
    if (swVersion > 101) setItemLong(meterTime, uuid, "MDateTime", n);
    MDateTime = meterTime;
    setMeterClock(meterTime);
    // Integrators must be published before the moments are flushed: both decode into valueSlots
    // from slot 0, so the second flush overwrites IT to IE.
    publish(*this, integrators, kIntegratorItems, 8, n);
    const uint32_t moments = flush_values(kVistMoments, script.momBuff);
    publish(*this, moments, kMomentItems, 13, n);
  }
}

// Runs a chain of requests in which each step needs the one before: version, device count,
// specials, then specification and configuration of each virtual device. A failure returns at once
// and leaves the members set so far as they are, while the later ones keep their earlier values.
void HCD_VIST::readDescription() {
  selected_subsystem = 0;
  script.device_num = static_cast<int32_t>(tc_sernum);
  script.virtdev_num = 0;
  const int d = script.device_num;
  if (d == -1) {
    vistLogf(*log_, "num.device_num = %d, num.virtdev_num = %d", d, script.virtdev_num);
    return;
  }
  vistLogf(*log_, "Try to get description of TC VIST %d:%d", d, script.virtdev_num);
  log_->text("Try to get software version...");
  if (!do_request(*this, reqDevCRC, kNoRecCount)) {
    log_->text("Try to get software version FAIL");
    return;
  }
  swVersion = script.lastIntResult;
  vistLogf(*log_, "VIST SW version: %d", swVersion);
  if (swVersion <= 100) {
    log_->text("WARNING! Unsupported version!");
    return;
  }
  vistLogf(*log_, "Try to get virtual device count for TC VIST %d", d);
  script.selectedBuffer = -1;
  if (!do_request(*this, reqVirtDevCnt, kNoRecCount)) {
    log_->text("Try to get virtual device count for TC VIST FAIL");
    return;
  }
  virtdev_cnt = script.lastIntResult;
  vistLogf(*log_, "VIST virtual devices count: %d", virtdev_cnt);
  if (virtdev_cnt > kMaxVirtDevs) {
    // The driver keeps archive state for three virtual devices only.
    vistLogf(*log_, "VIST virtual devices count %d is more than %d, %d served", virtdev_cnt, kMaxVirtDevs,
             kMaxVirtDevs);
    virtdev_cnt = kMaxVirtDevs;
  }
  // The replies from here on are decoded from tempBuff, so each must be read before the next
  // request reuses the buffer.
  script.selectedBuffer = script.tempBuff;
  log_->text("Try to get device serial");
  if (!do_request(*this, reqDevSpecials, kNoRecCount)) {
    log_->text("Try to get device serial FAIL");
    return;
  }
  const VistSpecials specials = decodeSpecials(bufferBytes(script.tempBuff));
  serialNumber = specials.serial;
  // Serial, model and firmware are stored even when the serial does not match; the mismatch then
  // ends the method below, before any specification is read. virtdev_cnt is already set by that
  // point.
  const bool matched = matchSerial(serialNumber);
  meterModel = specials.model;
  firmware = specials.firmware;
  if (!matched) log_->text("WARNING! Fail while compare serial numbers! Check device!");
  vistLogf(*log_, "Try to get virtual device #%d name for TC VIST %d:%d", selected_subsystem, d, selected_subsystem);
  if (!matched || !do_request(*this, reqMomentG, kNoRecCount)) return;
  flush_values(kVistIntegrators, script.tempBuff);
  // readVirtDevSpec and readVirtDevConfig take their item number from this member, so it serves as
  // the loop counter. The first failed request ends the loop and the remaining devices are not
  // described in this pass.
  for (selected_subsystem = 0; selected_subsystem < virtdev_cnt; ++selected_subsystem) {
    if (!do_request(*this, reqVirtDevSpc, kNoRecCount)) {
      vistLogf(*log_, "Try to get virtual device #%d FAIL", selected_subsystem);
      break;
    }
    readVirtDevSpec(bufferBytes(script.tempBuff));
    if (!do_request(*this, reqVirtDevCfg, kNoRecCount)) {
      vistLogf(*log_, "Try to get virtual device #%d configuration FAIL", selected_subsystem);
      break;
    }
    readVirtDevConfig(bufferBytes(script.tempBuff));
  }
  // After the loop the member holds the count or the index that failed, so it is put back to the
  // first device.
  selected_subsystem = 0;
}

// Checks the preconditions, then fetches the integrators into intBuff without decoding them. With
// the count still -1 it reads the description but returns false all the same, so the caller has to
// ask again. That branch also resets selected_subsystem; FlushCurrentValues enters its loop only
// with a positive count.
bool HCD_VIST::requestIntegrators() {
  if (virtdev_cnt == -1) {
    log_->text("WARNING! VIST VDC is invalid, retriving data...");
    readDescription();
    return false;
  }
  if (swVersion <= 100) {
    log_->text("WARNING! Unsupported version!");
    return false;
  }
  if (static_cast<int32_t>(tc_sernum) == -1 || selected_subsystem == -1) {
    log_->text("WARNING! VIST network number is invalid!");
    return false;
  }
  script.selectedBuffer = script.intBuff;
  // This choice must agree with decodeCurrentValues, which expects six time bytes ahead of the
  // values for versions above 101.
  return do_request(*this, swVersion < 102 ? reqMomentG : reqMomentTG, kNoRecCount);
}

// Has the same preconditions as requestIntegrators but selects momBuff, as the integrators reply
// is still waiting to be flushed when this runs.
bool HCD_VIST::requestMoments() {
  if (virtdev_cnt == -1) {
    log_->text("WARNING! VIST VDC is invalid, retriving data...");
    readDescription();
    return false;
  }
  if (swVersion <= 100) {
    log_->text("WARNING! Unsupported version!");
    return false;
  }
  if (static_cast<int32_t>(tc_sernum) == -1 || selected_subsystem == -1) {
    log_->text("WARNING! VIST network number is invalid.");
    return false;
  }
  script.selectedBuffer = script.momBuff;
  return do_request(*this, reqMomentC, kNoRecCount);
}

// Decodes one buffer into valueSlots, updates the clock and byte order members, publishes the
// status items when the packet has a status, and returns the mask of slots fit to publish. That
// mask can have fewer bits than the received one, since pressures in fault are cleared from it.
uint32_t HCD_VIST::flush_values(int mode, int bufferIndex) {
  const VistBytes packet = bufferBytes(bufferIndex);
  log_->text("flush_values PVISTpktheader hex dump");
  log_->dump(buffers_->data(bufferIndex), 7);
  log_->text("flush_values PVISTpktheader FULL hex dump");
  // The length byte counts what follows it, and four bytes come up to and including it: length 8
  // means a packet of 12 bytes.
  log_->dump(buffers_->data(bufferIndex), static_cast<unsigned>(packet.at(3)) + 4);
  script.selectedBuffer = bufferIndex;
  vistLogf(*log_, "Flushing values for buffer %d", bufferIndex);
  const VistCurrentValues v = decodeCurrentValues(mode, packet, swVersion, valueSlots);
  if (v.hasTime) {
    meterTime = v.meterTime;
    log_->text("VIST: current time: " + timeBytesToString(v.timeBytes));
    log_->text("VIST: current date: " + timeBytesToString(v.timeBytes + 3));
    vistLogf(*log_, " also local time is %lld", static_cast<long long>(meterTime));
  }
  fSwap = v.swap;
  vistLogf(*log_, "fSwap = %s", fSwap ? "true" : "false");
  vistLogf(*log_, "Mask is %u", v.mask);
  if (v.hasStatus) {
    const int n = selected_subsystem + 1;
    setItemU64(v.status, uuid, "EG", n);
    // EG keeps the raw word, ER the mapped one. Status 0x1 maps to 0x2, which is among the stop
    // bits, so SC is 0; status 0x4 maps to 0x8, which is not, so SC is 1. Bits 30 and 31 are
    // ignored here.
    const uint32_t e = vistStatusToErrorBits(v.status, false);
    setItemInt(static_cast<int32_t>(e), uuid, "ER", n);
    setItemInt((e & kStopCountBits) ? 0 : 1, uuid, "SC", n);
  }
  if (v.leftOver != 0) log_->text("Warning: mask of binary request is not null after processing!");
  return v.result;
}

void HCD_VIST::readVirtDevSpec(const VistBytes& packet) {
  const int n = selected_subsystem + 1;
  // The copy has a fixed length with zeros for missing bytes, so the dump cannot run past a short
  // reply.
  const std::vector<uint8_t> raw = vistPayloadBytes(packet, kVistSpecLength);
  log_->dump(raw.data(), static_cast<unsigned>(raw.size()));
  // fSwap is whatever the latest flush_values call left; within the specification it affects only
  // dT.
  const VistVirtDevSpec s = decodeVirtDevSpec(packet, fSwap);
  hcOpcName = s.name;
  log_->text("HC OPC name of virtual device: " + showntext::shown(hcOpcName));
  setItemString(hcOpcName, uuid, "_HMsystem", n);
  for (int i = 0; i < 3; ++i) {
    // A channel with an unusable exponent keeps its earlier limitSlots entries and items, and the
    // other channels are still handled.
    if (!s.limitKnown[i]) {
      vistLogf(*log_, "Channel %d exponent is out of range, limits not written", i + 1);
      continue;
    }
    limitSlots[i][0] = s.minimum[i];
    limitSlots[i][1] = s.maximum[i];
    char name[16];
    snprintf(name, sizeof name, "M%dmin", i + 1);
    setItemDouble(s.minimum[i], uuid, name, n);
    snprintf(name, sizeof name, "M%dmax", i + 1);
    setItemDouble(s.maximum[i], uuid, name, n);
  }
  log_->text("FORMULA: ");
  const struct {
    const char* name;
    int value;
  } indexes[] = {{"fQ", s.fQ},     {"iG1", s.iG1},   {"iT1", s.iT1},   {"iT2", s.iT2},
                 {"iG2", s.iG2},   {"iT3", s.iT3},   {"fDV", s.fDV},   {"iDV1", s.iDV1},
                 {"iDV2", s.iDV2}, {"fDG", s.fDG},   {"iDG1", s.iDG1}, {"iDG2", s.iDG2}};
  for (const auto& i : indexes) vistLogf(*log_, "%s = %d", i.name, i.value);
  std::string reserved = "Reserver[16] ";
  for (size_t i = 0; i < sizeof s.reserved; ++i) reserved += (i ? " " : "") + std::to_string(s.reserved[i]);
  log_->text(reserved);
  vistLogf(*log_, "activeErrors %u", s.activeErrors);
  log_->text("Formula: " + s.formula);
  // For a formula type outside 0 to 3 neither item is written, so an empty formula does not
  // replace a stored one.
  if (s.hasFormula) {
    setItemInt(s.weighted, uuid, "_WeightedValue", n);
    setItemString(s.formula, uuid, "_Formula", n);
  }
  vistLogf(*log_, "pvds->dT = %d, pvds->qpoint = %d, pvds->pt4 = %d", s.dT, s.qpoint, s.pt4);
}

void HCD_VIST::readVirtDevConfig(const VistBytes& packet) {
  log_->text("Read Config");
  const std::vector<uint8_t> raw = vistPayloadBytes(packet, kVistConfigLength);
  log_->dump(raw.data(), static_cast<unsigned>(raw.size()));
  const int n = selected_subsystem + 1;
  const VistVirtDevConfig c = decodeVirtDevConfig(packet);
  for (int i = 0; i < 3; ++i) {
    vistLogf(*log_, "Write: DN%d = %d", i + 1, c.dn[i]);
    char name[8];
    snprintf(name, sizeof name, "DN%d", i + 1);
    setItemInt(c.dn[i], uuid, name, n);
  }
}
