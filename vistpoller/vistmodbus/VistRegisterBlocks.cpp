/*
 * Maps the meter's register blocks to requests and turns each reply into items, current values and
 * archive lines. The parsers share their state through the driver: currentSubsystem selects the
 * heat system, and what one reply brings is needed to read later ones. The archive specifications
 * decide which masses and header totals are taken, the accuracy row scales the flows, and the
 * archive header supplies the field mask, exponents and dates for the records. A parser that runs
 * before its source works with whatever the driver held until then.
 */
#include "vistpoller/vistmodbus/VistRegisterBlocks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/archive_dates.h"
#include "common/shown_text.h"
#include "vistpoller/ItemFiles.h"
#include "vistpoller/MeterTime.h"
#include "vistpoller/vistmodbus/HCD_VISTmodbus.h"
#include "vistpoller/vistmodbus/VistBytes.h"

// clang-format off
const VistRegisterBlock vistSpecBlocks[3] = {
    {"Структура общих спецификаций прибора", readHoldingRegisters, 99, {0, 0, 0}, parseMainConfig, 0},
    {"Структура спецификаций теплосистемы (т/с) прибора", readHoldingRegisters, 76, {99, 284, 469}, parseSystemSpecs, 0},
    {"Спецификации архивных файлов теплосистем (т/с) прибора", readHoldingRegisters, 5, {654, 658, 663}, parseArchiveSpecs, 0},
};

// Row '0' has to be parsed before rows 'Q' and 'M', because parse32BitArray scales those by the
// pointsGP it stores. Apart from the clock, which is common to the meter, a heat system's
// registers lie 1024 above those of the one before: 514, 1538, 2562.
const VistRegisterBlock vistDataBlocks[11] = {
    {"Текущие Дата и Время прибора", readInputRegisters, 3, {0, 0, 0}, parseDateTime, 0},
    {"Точность по расходу, тепловой мощности т/с", readInputRegisters, 4, {514, 1538, 2562}, parse16BitArray, '0'},
    {"Температура [ºC] т/с", readInputRegisters, 4, {518, 1542, 2566}, parse16BitArray, 'T'},
    {"Объемный расход [м³/ч] т/с", readInputRegisters, 6, {774, 1798, 2822}, parse32BitArray, 'Q'},
    {"Массовый расход [т/ч] т/с", readInputRegisters, 6, {786, 1810, 2834}, parse32BitArray, 'M'},
    {"Давление [ат] т/с", readInputRegisters, 3, {546, 1570, 2594}, parse16BitArray, 'P'},
    {"Точность по объему, массе, тепловой энергии т/с", readInputRegisters, 4, {1026, 2050, 3074}, parse16BitArray, '1'},
    {"Объем за текущий час [м³] т/с", readInputRegisters, 6, {1042, 2066, 3090}, parse32BitArray, 'V'},
    {"Масса за текущий час [т] т/с", readInputRegisters, 6, {1048, 2072, 3096}, parse32BitArray, 'G'},
    {"Тепловая энергия за текущий час [Гкал] т/с", readInputRegisters, 2, {1076, 2100, 3124}, parse32BitArray, 'E'},
    {"Время наработки за текущий час [ч]", readInputRegisters, 1, {1078, 2102, 3126}, parse16BitArray, 't'},
};

// In the two archive rows `start` holds the index of the heat system, 0 to 2, and not a register
// address.
const VistRegisterBlock vistArchiveHeaderBlock =
    {"Архивы: заголовок архивного файла теплосистемы", readFileRecordRange, 48, {0, 1, 2}, parseArchiveHeader, 0};
const VistRegisterBlock vistArchiveRecordBlock =
    {"Архивы: вычитка архивной записи", readArchiveRecord, 0, {0, 1, 2}, parseArchiveRecord, 0};

// The sizes must agree with what parseArchiveRecord reads for each bit, since they also move it to
// the next field. All 23 together are 53 bytes, 54 with the checksum.
const uint8_t archiveFieldSizes[23] = {1, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 4, 4, 1, 1, 1, 1, 3, 1, 1};
// clang-format on

namespace {

// `status` is a bit number in the meter's word, `error` a ready mask in the common word.
struct StatusBit {
  int status;
  uint32_t error;
};
// A table and not a shift, because the order changes: status 10 gives 0x80000, but 11 gives
// 0x200000 and 13 gives 0x100000. Status 25 and 30 share 0x4000. Bits 16 to 23 and 27 to 29 have
// no row and are dropped.
const StatusBit kStatusMap[] = {
    {0, 0x2},         {1, 0x4},         {2, 0x8},        {3, 0x10},       {4, 0x20},       {5, 0x40},
    {6, 0x80},        {7, 0x100},       {8, 0x20000},    {9, 0x40000},    {10, 0x80000},   {11, 0x200000},
    {12, 0x400000},   {13, 0x100000},   {14, 0x800000},  {15, 0x1000000}, {24, 0x200},     {25, 0x4000},
    {26, 0x800},      {30, 0x4000},     {31, 0x8000},
};

// Main configuration block.
const int kFirmwareAt = 4, kNameAt = 25, kSerialAt = 46, kTextField = 21;
// Byte offsets of the three heat systems' blocks, 26 bytes apart. In each, three 16-bit
// temperature words come first, then three for pressure at +6 and three DU values at +12.
const int kSystemBlockAt[3] = {105, 131, 157};
// The last byte of the block: 99 registers are 198 bytes, 0 to 197.
const int kSystemsCountAt = 197;
const size_t kMeterModelMax = 63;

// Heat-system specification block.
const int kSystemNameMax = 80;
// The two flow channels are laid out alike, 33 bytes apart, so one set of inner offsets serves
// both.
const int kParamsAt = 12, kFlowChannelAt[2] = {16, 49};
const int kFormulaAt = 119, kIG1 = 120, kIT1 = 121, kIT2 = 122, kIG2 = 123, kIT3 = 124, kIG3 = 131, kIT4 = 132;
const int kErrorWordAt = 147;
const uint32_t kWeightedParamBit = 1u << 25;
// Tested in the converted word, not in the meter's own; there it comes from status bit 25 or 30.
const uint32_t kNoCalculationError = 0x4000;

// The staging files of the archive: by record field (mask bit 0 to 22; bits 20 and 21 are
// read over), and the header's totals by channel.
const char* const kRecordCodes[23] = {"A3",  "A5",  "A7",  "A9",  "A11", "A13", "A15", "A20",
                                      "A21", "A22", "T4",  "A17", "A18", "A19", "A2",  "A28",
                                      "A25", "A26", "A24", "A23", nullptr, nullptr, "A27"};
// Indexed by channel, like archiveHasVolume, archiveHasMass and the first three archiveExponents.
const char* const kVolumeCodes[3] = {"A6", "A8", "A10"};
const char* const kMassCodes[3] = {"A12", "A14", "A16"};

// Archive header, from the first record byte.
const int kMaskAt = 6, kRecsAt = 10, kNextAt = 12, kMaxAt = 14, kHeaderTimeAt = 16;
// The totals follow each other without gaps: three volumes of 4 bytes from 22, three masses from
// 34, the time at 46, the energy in 8 bytes from 50, then four exponent bytes from 58.
const int kVolumeTotalAt = 22, kMassTotalAt = 34, kTimeTotalAt = 46, kEnergyTotalAt = 50, kExponentsAt = 58;

// Stops at the first zero byte or at the field's width, so a text that fills its field does not
// run on into the next one.
std::string fieldText(const uint8_t* p, size_t field) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), field)); }

// The driver counts heat systems from 0, the items from 1.
int heatSystemNumber(const HCD_VISTmodbus& d) { return d.currentSubsystem + 1; }

UniLog& logOf(HCD_VISTmodbus& d) { return *d.log; }

std::string timeText(const struct tm& when) {
  char buf[64];
  struct tm copy = when;
  // asctime's form, without the fixed buffer of asctime().
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &copy);
  return buf;
}

// When the time cannot be split into local fields, the bare number is logged.
std::string dateLine(int64_t t) {
  struct tm local = {};
  if (!archive_dates::LocalFields(t, &local)) return std::to_string(t);
  return std::to_string(t) + " -> " + timeText(local);
}

// `format` must hold exactly one %d, and the text may have at most 15 characters; anything longer
// is cut.
std::string indexed(const char* format, int i) {
  char buf[16];
  snprintf(buf, sizeof buf, format, i);
  return buf;
}

}  // namespace

// Mask 0x3 gives 1 + 1 + 4 = 6, and an empty mask gives 1 for the checksum alone. Bits from 23 up
// do not count.
int archiveRecordLengthOf(uint32_t mask) {
  int length = 1;
  for (int b = 0; b < 23; ++b)
    if (mask & (1u << b)) length += archiveFieldSizes[b];
  return length;
}

// Bits 20 and 21 add to the record's length but have no code, so they name no file. Mask 0x81
// gives A3 and A20.
std::vector<std::string> archiveRecordFiles(uint32_t mask) {
  std::vector<std::string> codes;
  for (int b = 0; b < 23; ++b)
    if ((mask & (1u << b)) && kRecordCodes[b]) codes.push_back(kRecordCodes[b]);
  return codes;
}

// The conditions must stay the same as those around addDouble in parseArchiveHeader, or the list
// names files that get no line, or leaves some out.
std::vector<std::string> archiveHeaderFiles(const HCD_VISTmodbus& d) {
  std::vector<std::string> codes;
  if (d.archiveHasTime) codes.push_back("A4");
  if (d.archiveHasEnergy) codes.push_back("A1");
  for (int i = 0; i < 3; ++i) {
    if (d.archiveHasVolume[i]) codes.push_back(kVolumeCodes[i]);
    if (d.archiveHasMass[i]) codes.push_back(kMassCodes[i]);
  }
  return codes;
}

// Example: status 0x40000002 has bits 1 and 30 set and gives 0x4 | 0x4000 = 0x4004.
uint32_t vistModbusStatusToErrorBits(uint32_t status) {
  uint32_t bits = 0;
  for (const StatusBit& row : kStatusMap)
    if (status & (1u << row.status)) bits |= row.error;
  return bits;
}

void parseMainConfig(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock&) {
  const int n = heatSystemNumber(d);
  setItemInt(1, d.uuid, "_DriverStatus", n);
  const std::string firmware = fieldText(data + kFirmwareAt, kTextField);
  const std::string name = fieldText(data + kNameAt, kTextField);
  const std::string serial = fieldText(data + kSerialAt, kTextField);
  int count = data[kSystemsCountAt];
  UniLog& log = logOf(d);
  log.text("Processing main config...");
  log.text("PO_ver: " + showntext::shown(firmware));
  log.text("Name: " + showntext::shown(name));
  log.text("Serial_num: " + showntext::shown(serial));
  log.text("Systems_count: " + std::to_string(count));
  // The byte can say up to 255, but the start tables and the block offsets hold three heat
  // systems.
  if (count > HCD_VISTmodbus::kMaxSubsystems) {
    log.text("Systems_count " + std::to_string(count) + " above 3, reading 3");
    count = HCD_VISTmodbus::kMaxSubsystems;
  }
  d.subsystemCount = count;
  setItemString(firmware, d.uuid, "Firmware", n);
  setItemString(serial, d.uuid, "SerialNumber", n);
  // The first two characters of the name are replaced: "AB12" becomes "VIST-TC12", and a name of
  // two characters or fewer leaves just "VIST-TC".
  std::string model = "VIST-TC" + (name.size() > 2 ? name.substr(2) : std::string());
  if (model.size() > kMeterModelMax) model.resize(kMeterModelMax);
  // The model belongs to the whole meter, so it is filed under number 1 whichever heat system is
  // being read.
  setItemString(model, d.uuid, "MeterModel", 1);
  // An index outside 0 to 2 falls back to the first block, so the read stays inside the table.
  const int at = kSystemBlockAt[d.currentSubsystem < 0 || d.currentSubsystem > 2 ? 0 : d.currentSubsystem];
  const uint8_t* block = data + at;
  for (int i = 0; i < 3; ++i) {
    const uint16_t du = be16(block + 12 + 2 * i);
    log.line(0).put("DU: ").put(static_cast<unsigned>(du)).put(", temper: ").put(static_cast<unsigned>(be16(block + 2 * i)))
        .put(", press: ").put(static_cast<unsigned>(be16(block + 6 + 2 * i))).put(" for system ").put(at).line(1);
    setItemInt(du, d.uuid, indexed("DN%d", i + 1), n);
  }
}

void parseSystemSpecs(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock&) {
  const int n = heatSystemNumber(d);
  UniLog& log = logOf(d);
  const uint32_t params = be32(data + kParamsAt);
  log.text("Processing tc specs...");
  log.line(0).put("System params: ").put(static_cast<unsigned>(params)).line(1);
  d.systemName = cp1251ToUtf8(data, kSystemNameMax);
  log.text("System name: " + showntext::shown(d.systemName));
  setItemString(d.systemName, d.uuid, "_HMsystem", n);

  // The channel numbers count from 0 in the meter and from 1 in the text: iG1 = 0, iT1 = 0 and iT2
  // = 1 with fQ = 0 give "Q = G1 * ( T1 - T2 )".
  const int fQ = data[kFormulaAt];
  const int iG1 = data[kIG1], iG2 = data[kIG2], iG3 = data[kIG3];
  const int iT1 = data[kIT1], iT2 = data[kIT2], iT3 = data[kIT3], iT4 = data[kIT4];
  log.line(0).put("fQ = ").put(fQ).put(", iG1 = ").put(iG1).put(", iG2 = ").put(iG2).put(", iG3 = ").put(iG3)
      .put(", iT1 = ").put(iT1).put(", iT2 = ").put(iT2).put(", iT3 = ").put(iT3).put(", iT4 = ").put(iT4).line(1);
  char formula[128] = "";
  int weighted = 0;
  switch (fQ) {
    case 0:
      snprintf(formula, sizeof formula, "Q = G%d * ( T%d - T%d )", iG1 + 1, iT1 + 1, iT2 + 1);
      // Set only for exactly G1 * (T1 - T2) with parameter bit 25 on. The other formulas leave it
      // at 0.
      weighted = (iG1 == 0 && iT1 == 0 && iT2 == 1 && (params & kWeightedParamBit)) ? 1 : 0;
      break;
    case 1:
      snprintf(formula, sizeof formula, "Q = G%d * ( T%d - T%d) - G%d * ( T%d - T%d )", iG1 + 1, iT1 + 1, iT3 + 1,
               iG2 + 1, iT2 + 1, iT4 + 1);
      break;
    case 2:
      snprintf(formula, sizeof formula, "Q = G%d * ( T%d - T%d) + G%d * ( T%d - T%d )", iG1 + 1, iT1 + 1, iT3 + 1,
               iG2 + 1, iT2 + 1, iT4 + 1);
      break;
    case 3:
      snprintf(formula, sizeof formula, "Q = G%d * T%d - G%d * T%d - G%d * T%d", iG1 + 1, iT1 + 1, iG2 + 1, iT2 + 1,
               iG3 + 1, iT3 + 1);
      break;
    default:
      break;
  }
  log.text(std::string("Formula: ") + formula);
  // For an unknown formula number both items keep what they had, rather than being overwritten
  // with an empty text.
  if (fQ <= 3) {
    setItemInt(weighted, d.uuid, "_WeightedValue", n);
    setItemString(formula, d.uuid, "_Formula", n);
  }

  for (int j = 0; j < 2; ++j) {
    const uint8_t* channel = data + kFlowChannelAt[j];
    // Within a channel the divisor is at +3, the maximum at +5 and its decimal exponent at +9. A
    // maximum of 6000 with exponent 2 is 60, and a divisor of 100 then makes the minimum 0.6.
    const uint16_t divisor = be16(channel + 3);
    const double max = scaleDown(static_cast<double>(be32(channel + 5)), channel[9]);
    d.currentValues.emplace_back(indexed("M%dmax", j + 1), max);
    // A divisor of 0 would make an infinite item; the meter then has no minimum to give.
    if (divisor != 0) d.currentValues.emplace_back(indexed("M%dmin", j + 1), max / divisor);
  }

  const uint32_t errors = be32(data + kErrorWordAt);
  log.line(0).put("Errors: ").put(static_cast<unsigned>(errors)).line(1);
  const uint32_t er = vistModbusStatusToErrorBits(errors);
  // ER is the converted error word and EG the meter's own. The casts keep the bits, so a word with
  // bit 31 set shows as a negative number. SC is 1 unless ER has 0x4000 set.
  d.currentIntValues.emplace_back("ER", static_cast<int32_t>(er));
  d.currentIntValues.emplace_back("EG", static_cast<int32_t>(errors));
  d.currentIntValues.emplace_back("SC", (er & kNoCalculationError) ? 0 : 1);
}

// Nine bytes are 4.5 registers. The second specification therefore starts one byte into register
// 654 + 4 = 658, which moves its word from offset 2 to 3; the third starts at 654 + 9 = 663, again
// on a whole register.
void parseArchiveSpecs(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock&) {
  // Each heat system's archive specification is 9 bytes long, so the one of heat system 1
  // starts in the middle of a register.
  const uint32_t word = be32(data + (d.currentSubsystem == 1 ? 3 : 2));
  logOf(d).line(0).put("Processing archive specs (").put(static_cast<unsigned>(word)).put(")...").line(1);
  // Bit 0 stands for time, bits 1 to 3 for volumes, 4 to 6 for masses and 14 for energy. 0x4013
  // thus means time, volume 1, mass 1 and energy.
  d.archiveHasTime = (word & 1u) != 0;
  d.archiveHasEnergy = (word & (1u << 14)) != 0;
  for (int i = 0; i < 3; ++i) {
    d.archiveHasVolume[i] = (word & (1u << (i + 1))) != 0;
    d.archiveHasMass[i] = (word & (1u << (i + 4))) != 0;
  }
}

void parseDateTime(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock&) {
  // Moves the status from the 1 that parseMainConfig wrote to 2, now that current data is
  // arriving.
  setItemInt(2, d.uuid, "_DriverStatus", heatSystemNumber(d));
  struct tm when = {};
  tmFromBytes(data, &when);
  const int64_t t = timeFromBytes(data);
  logOf(d).text("Current VIST date/time: " + timeText(when));
  logOf(d).text("set_datetime_value:" + dateLine(t));
  d.currentIntValues.emplace_back("MDateTime", static_cast<int32_t>(t));
  d.MDateTime = t;
  d.setMeterClock(t);
}

// The row's kind decides both the scale and the destination. Temperatures are in hundredths (7250
// is 72.5) and pressures in tenths. Kinds '0' and '1' yield no values: they are decimal exponents
// kept in the driver.
void parse16BitArray(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock& row) {
  const char k = row.kind;
  logOf(d).line(0).put("Processing 16 bit array (").put(std::string(1, k)).put(")...").line(1);
  for (int i = 1; i <= 4; ++i) {
    const uint16_t v = be16(data + 2 * (i - 1));
    char name[8];
    snprintf(name, sizeof name, "%c%d", k, i);
    switch (k) {
      case 'T': d.currentValues.emplace_back(name, v / 100.0); break;
      case 'P': d.currentValues.emplace_back(name, v / 10.0); break;
      case '0': d.pointsGP[i - 1] = v; break;
      case '1':
        logOf(d).line(0).put("Process MV pack ").put(i).line(1);
        d.pointsMV[i - 1] = v;
        break;
      default: break;
    }
  }
  if (k == '0') logOf(d).text("Cashing pointsGP");
  if (k == '1') logOf(d).text("Cashing pointsMV");
}

// Expects pointsGP from row '0' and archiveHasMass from parseArchiveSpecs. With an exponent of 2 a
// flow of 12345 becomes 123.45.
void parse32BitArray(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock& row) {
  const char k = row.kind;
  logOf(d).line(0).put("Processing 32 bit array (").put(std::string(1, k)).put(")...").line(1);
  for (int i = 1; i <= 3; ++i) {
    const uint32_t v = be32(data + 4 * (i - 1));
    switch (k) {
      case 'Q': d.currentValues.emplace_back(indexed("Q%d", i), scaleDown(v, d.pointsGP[i - 1])); break;
      case 'M':
        // A channel without a mass in the archive specification gives no M value at all, not a
        // zero; its Q value is still given.
        if (d.archiveHasMass[i - 1]) d.currentValues.emplace_back(indexed("M%d", i), scaleDown(v, d.pointsGP[i - 1]));
        break;
      case 'V': d.currentValues.emplace_back(indexed("IQ%d", i), static_cast<double>(v / 3600)); break;
      case 'G': d.currentValues.emplace_back(indexed("IM%d", i), static_cast<double>(v / 3600)); break;
      case 'E':
        // This row asks for two registers, which is one 32-bit number, so only the first pass has
        // data.
        if (i == 1) d.currentValues.emplace_back("IE1", static_cast<double>(v / 1200));
        break;
      default: break;
    }
  }
  if (k == 'V') logOf(d).text("Cashing dV");
  if (k == 'G') logOf(d).text("Cashing dM");
  if (k == 'E') logOf(d).text("Cashing dEnergy");
}

void parseArchiveHeader(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock&) {
  const int s = d.currentSubsystem;
  const int n = s + 1;
  logOf(d).text("Processing archive header...");
  // Steps over the response length and the reference type, so that the header offsets count from
  // the record itself.
  const uint8_t* rec = data + 2;
  // Values left from an earlier reply must not be written along with this header's totals.
  d.pendingDoubles.clear();
  if (d.archiveHasTime) {
    const double hours = be32(rec + kTimeTotalAt) / 100.0;
    logOf(d).text("set_worktime_value:" + dateLine(static_cast<int64_t>(hours)));
    d.addDouble("A4", hours);
    setItemDouble(hours, d.uuid, "IT1", n);
  }
  // Kept in the driver because parseArchiveRecord scales its fields with them too. Exponents 0 to
  // 2 serve both volume and mass of a channel, exponent 3 the energy.
  memcpy(d.archiveExponents, rec + kExponentsAt, 4);
  const uint8_t* e = d.archiveExponents;
  if (d.archiveHasEnergy) d.addDouble("A1", scaleDown(static_cast<double>(be64(rec + kEnergyTotalAt)), e[3]));
  for (int i = 0; i < 3; ++i) {
    if (d.archiveHasVolume[i]) d.addDouble(kVolumeCodes[i], scaleDown(be32(rec + kVolumeTotalAt + 4 * i), e[i]));
    if (d.archiveHasMass[i]) d.addDouble(kMassCodes[i], scaleDown(be32(rec + kMassTotalAt + 4 * i), e[i]));
  }
  d.recordValid = true;
  d.recordsPending = true;
  d.headerNotStored = false;
  // The mask tells parseArchiveRecord which fields a record has; without it the record's bytes
  // cannot be told apart.
  d.arch_header_data.mask = be32(rec + kMaskAt);
  d.arch_header_data.recs_count = be16(rec + kRecsAt);
  d.arch_header_data.max_records = be16(rec + kMaxAt);
  // Held one above the meter's number: 41 on the wire becomes 42.
  d.arch_header_data.next_rec_index = static_cast<uint16_t>(be16(rec + kNextAt) + 1);
  d.headerDate = tm();
  tmFromBytes(rec + kHeaderTimeAt, &d.headerDate);
  d.requestDate = d.headerDate;
  // LocalSeconds normalises the fields it is given, so it works on a copy and requestDate stays as
  // the meter sent it.
  struct tm copy = d.requestDate;
  const int64_t h = archive_dates::LocalSeconds(&copy);
  d.offerArchiveHeader(h);
}

// data[2] is the record's checksum and the fields start at data[3]. The driver's
// archiveRecordLength has to match the header's mask, or the sum covers the wrong bytes. The
// record is dated by requestDate, as no date is read from its fields.
void parseArchiveRecord(HCD_VISTmodbus& d, int, const uint8_t* data, const VistRegisterBlock&) {
  const int s = d.currentSubsystem;
  // The record length follows from a mask of 23 bits: at most 54 bytes.
  const int length = d.archiveRecordLength < 1 ? 1 : d.archiveRecordLength > 54 ? 54 : d.archiveRecordLength;
  // The sum is kept modulo 256, so bytes 200 and 100 give 44. With a length of 6 it covers data[3]
  // to data[7].
  uint8_t sum = 0;
  for (int i = 0; i < length - 1; ++i) sum = static_cast<uint8_t>(sum + data[3 + i]);
  // Cleared before the test, so a failed checksum leaves it false. That return comes before
  // anything has been queued or recordsPending touched.
  d.recordValid = false;
  if (sum != data[2]) {
    logOf(d).line(0).put("Archive record CRC FAIL:").put(static_cast<unsigned>(sum)).put(" vs ")
        .put(static_cast<unsigned>(data[2])).line(1);
    return;
  }
  d.recordValid = true;
  const struct tm& r = d.requestDate;
  const struct tm& h = d.headerDate;
  // Chooses the log line and nothing else.
  const bool sameHour = r.tm_sec == h.tm_sec && r.tm_min == h.tm_min && r.tm_hour == h.tm_hour &&
                        r.tm_mday == h.tm_mday && r.tm_mon == h.tm_mon && r.tm_year == h.tm_year;
  logOf(d).text(sameHour ? "Archive record initialized earlier, integrators included"
                         : "Archive record initialized now, no integrators");
  logOf(d).text("Archive record date/time: " + timeText(r));

  const uint8_t* e = d.archiveExponents;
  int at = 3;
  // Fields come in mask-bit order, and an absent one takes no room. With mask 0x83, bit 0 is at 3,
  // bit 1 at 4 and bit 7 at 8.
  for (int b = 0; b < 23; ++b) {
    if (!(d.arch_header_data.mask & (1u << b))) continue;
    const uint8_t* p = data + at;
    // Moved on before the field is looked at, so bits 20 and 21, which have no code, are still
    // stepped over.
    at += archiveFieldSizes[b];
    if (b == 0) {
      d.addDouble(kRecordCodes[b], p[0] / 100.0);
    } else if (b <= 3) {
      d.addDouble(kRecordCodes[b], scaleDown(be32s(p), e[b - 1]));
    } else if (b <= 6) {
      // Masses reuse the exponents of the volumes: bit 4 takes e[0], just as bit 1 does.
      d.addDouble(kRecordCodes[b], scaleDown(be32s(p), e[b - 4]));
    } else if (b <= 10) {
      const int16_t v = be16s(p);
      // A raw -1000, that is -100.0, is passed on with quality 0 instead of 192, so the reading
      // stays but is marked.
      d.addQualified(kRecordCodes[b], v / 10.0, v == -1000 ? 0 : 192);
    } else if (b <= 13) {
      d.addDouble(kRecordCodes[b], p[0] / 10.0);
    } else if (b == 14) {
      d.addDouble(kRecordCodes[b], scaleDown(be32s(p), e[3]));
    } else if (b == 15) {
      d.addInt(kRecordCodes[b], static_cast<int32_t>(vistModbusStatusToErrorBits(be32(p))));
    } else if (kRecordCodes[b]) {
      d.addDouble(kRecordCodes[b], p[0] / 100.0);
    }
  }
  logOf(d).text("Data ready. Try write.");
  // 64-bit seconds on every board, so that a record past 2038 is written there too.
  struct tm rc = d.requestDate, hc = d.headerDate;
  const int64_t t = archive_dates::LocalSeconds(&rc);
  const int64_t headerTime = archive_dates::LocalSeconds(&hc);
  logOf(d).line(0).put("last_request_date = ").put(static_cast<long long>(s >= 0 && s < 3 ? d.last_request_date[s] : 0))
      .put(", arch_rawtime = ").put(static_cast<long long>(t)).line(1);
  // Only a record strictly older than the header is offered; one with the header's own time
  // already ends the reading. Clearing recordsPending in the other branch signals that no further
  // record is wanted.
  if (t < headerTime && s >= 0 && s < HCD_VISTmodbus::kMaxSubsystems && d.archiveTimeFits(t, 3600)) {
    d.recordsPending = true;
    logOf(d).line(0).put("flush_archives as ").put(static_cast<long long>(t)).line(1);
    const struct tm local = rc;  // the record's fields, normalised by LocalSeconds
    d.offerArchiveRecord(local, t);
  } else {
    d.recordsPending = false;
  }
  // Done on both branches and after the offer, so that no value of this record gets into the next
  // one.
  d.clearPending();
  d.pendingQualified.clear();
}
