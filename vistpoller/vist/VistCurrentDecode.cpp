/*
 * Decodes the payloads of description and current-value packets into plain structures, with no
 * requests and no items written. Current values are packed: a flag byte gives the byte order, a
 * mask tells which values are present, and Reader walks mask and bytes together, so the slots must
 * be taken in bit order. The description packets are read at fixed offsets or as consecutive
 * texts. Scaling by decimal exponents is done here, so callers get finished numbers.
 */
#include "vistpoller/vist/VistCurrentDecode.h"

#include <cstdio>
#include <cstdlib>

namespace {

const size_t kPayload = 6;

// Cursor over the packed values. Each take uses up one mask bit whether or not the value is
// present, but moves through the packet only when it is; skipping a call would pair all later bits
// with the wrong slots.
struct Reader {
  const VistBytes& packet;
  bool bigEndian;
  double* slots;
  uint32_t w;
  int consumed;
  size_t at;

  // One value of `width` bytes and its exponent byte when bit 0 of the working mask is set.
  void take(int width, int slot) {
    if (w & 1u) {
      // One-byte values are unsigned, so 200 stays 200; wider ones carry a sign.
      double v = width == 1 ? static_cast<double>(packet.at(at))
                            : static_cast<double>(packet.signedField(at, width, bigEndian));
      // The exponent byte right after the value counts divisions by ten: 1000 with exponent 1
      // gives 100, and exponent 0 leaves the value as it is.
      for (int n = packet.at(at + static_cast<size_t>(width)); n > 0; --n) v /= 10.0;
      slots[slot] = v;
      consumed += width + 1;
      at += static_cast<size_t>(width) + 1;
    } else {
      slots[slot] = kVistAbsentValue;
    }
    w >>= 1;
  }
};

}  // namespace

VistCurrentValues decodeCurrentValues(int mode, const VistBytes& packet, int swVersion,
                                      double slots[kVistValueSlots]) {
  VistCurrentValues out;
  const int length = packet.at(3);
  size_t d = kPayload;
  if (mode == kVistIntegrators && swVersion > 101) {
    for (int i = 0; i < 6; ++i) out.timeBytes[i] = packet.at(d + static_cast<size_t>(i));
    out.hasTime = true;
    out.meterTime = mktimeFromBytes(out.timeBytes, out.timeBytes + 3);
    d += 6;
  }
  // The flag byte has to be read before the mask, because its top bit decides the mask's own byte
  // order: set means little-endian, clear means big-endian.
  out.swap = (packet.at(d) & 0x80) == 0;
  out.mask = static_cast<uint32_t>(packet.field(d + 1, 4, out.swap));
  out.result = out.mask;
  Reader r = {packet, out.swap, slots, out.mask, 0, d + 5};
  if (mode == kVistMoments) {
    // Of the length, 7 bytes are checksum, type, flag and mask; the rest is values and status.
    // Length 16 leaves 9: one four-byte value with its exponent, and the four status bytes.
    const int bound = length - 7;
    for (int i = 0; i < 6 && r.consumed < bound; ++i) r.take(4, i);
    for (int i = 6; i < 10 && r.consumed < bound; ++i) r.take(2, i);
    for (int i = 10; i < 13 && r.consumed < bound; ++i) r.take(1, i);
    r.take(4, 13);
    out.hasStatus = true;
    // The status has no fixed place: it follows the last value present. Status 0x2000 has 0x20 in
    // its second byte, so bit 11 is cleared and mask 0x1C00 becomes 0x1400, while slot 11 keeps
    // its decoded value.
    out.status = static_cast<uint32_t>(packet.field(r.at, 4, out.swap));
    // A pressure channel in fault (bits 5 to 7 of its status byte) is not published.
    for (int j = 0; j < 3; ++j)
      if ((out.status >> (8 * j)) & 0xE0u) out.result &= ~(1u << (10 + j));
  } else {
    for (int i = 0; i < 7 && r.consumed < length; ++i) r.take(4, i);
    r.take(8, 7);
    // The meter counts operating time in hours; the item is in seconds.
    slots[0] *= 3600;
  }
  // Nonzero when the mask has bits beyond the slots taken, or when a loop above stopped at its
  // length bound.
  out.leftOver = r.w;
  return out;
}

VistSpecials decodeSpecials(const VistBytes& packet) {
  VistSpecials out;
  size_t at = kPayload;
  std::string texts[3];
  for (std::string& t : texts) {
    t = packet.text(at, 300);
    // The extra one steps over the NUL, so an empty text still advances to the next. Past the end
    // of the buffer the texts are empty, and an empty serial text gives 0.
    at += t.size() + 1;
  }
  out.firmware = texts[0].substr(0, 63);
  out.model = cutUtf8(cp1251ToUtf8(texts[1]), 127);
  out.serial = static_cast<int32_t>(strtol(texts[2].c_str(), nullptr, 10));
  return out;
}

VistVirtDevSpec decodeVirtDevSpec(const VistBytes& packet, bool swap) {
  static const double kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  VistVirtDevSpec s;
  const size_t p = kPayload;
  s.name = cutUtf8(cp1251ToUtf8(packet.text(p, 20)), 40);
  s.typeWord = static_cast<uint32_t>(packet.field(p + 12, 4, true));
  s.mass = (s.typeWord & 0x02000000u) != 0;
  for (int i = 0; i < 3; ++i) {
    // The three channel blocks are 33 bytes apart from payload byte 16 and end at 115, where the
    // single fields begin.
    const size_t c = p + 16 + 33 * static_cast<size_t>(i);
    const int e = packet.at(c + 9);
    // One exponent scales both limits. Above 6 it would index past kPowers, so the channel is
    // skipped with limitKnown left false. 12345 with exponent 2 gives 123.45.
    if (e > 6) continue;
    s.limitKnown[i] = true;
    s.maximum[i] = static_cast<double>(packet.signedField(c + 5, 4, true)) / kPowers[e];
    s.minimum[i] = static_cast<double>(packet.signedField(c + 19, 4, true)) / kPowers[e];
  }
  s.pt4 = packet.at(p + 115);
  s.dT = static_cast<int>(packet.field(p + 116, 2, swap));
  s.qpoint = packet.at(p + 118);
  s.fQ = packet.at(p + 119);
  s.iG1 = packet.at(p + 120);
  s.iT1 = packet.at(p + 121);
  s.iT2 = packet.at(p + 122);
  s.iG2 = packet.at(p + 123);
  s.iT3 = packet.at(p + 124);
  // These two bytes are also the first two of `reserved`; formula types 1 to 3 use them as further
  // indexes.
  s.r131 = packet.at(p + 131);
  s.r132 = packet.at(p + 132);
  s.fDV = packet.at(p + 125), s.iDV1 = packet.at(p + 126), s.iDV2 = packet.at(p + 127);
  s.fDG = packet.at(p + 128), s.iDG1 = packet.at(p + 129), s.iDG2 = packet.at(p + 130);
  for (size_t i = 0; i < sizeof s.reserved; ++i) s.reserved[i] = packet.at(p + 131 + i);
  s.activeErrors = static_cast<uint32_t>(packet.field(p + 147, 4, true));
  char text[128];
  s.hasFormula = true;
  switch (s.fQ) {
    case 0:
      snprintf(text, sizeof text, "Q = G%d * ( H%d - H%d )", s.iG1 + 1, s.iT1 + 1, s.iT2 + 1);
      // Only G1 * ( H1 - H2 ) with the mass bit set counts as weighted; other formula types leave
      // the 0 default.
      s.weighted = s.iG1 == 0 && s.iT1 == 0 && s.iT2 == 1 && s.mass ? 1 : 0;
      break;
    case 1:
      snprintf(text, sizeof text, "Q = G%d * ( H%d - H%d) - G%d * ( H%d - H%d )", s.iG1 + 1, s.iT1 + 1,
               s.iT3 + 1, s.iG2 + 1, s.iT2 + 1, s.r132 + 1);
      break;
    case 2:
      snprintf(text, sizeof text, "Q = G%d * ( H%d - H%d) + G%d * ( H%d - H%d )", s.iG1 + 1, s.iT1 + 1,
               s.iT3 + 1, s.iG2 + 1, s.iT2 + 1, s.r132 + 1);
      break;
    case 3:
      snprintf(text, sizeof text, "Q = G%d * H%d - G%d * H%d - G%d * H%d", s.iG1 + 1, s.iT1 + 1, s.iG2 + 1,
               s.iT2 + 1, s.r131 + 1, s.iT3 + 1);
      break;
    default:
      s.hasFormula = false;
      text[0] = 0;
  }
  s.formula = text;
  return s;
}

std::vector<uint8_t> vistPayloadBytes(const VistBytes& packet, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = packet.at(kPayload + i);
  return bytes;
}

VistVirtDevConfig decodeVirtDevConfig(const VistBytes& packet) {
  VistVirtDevConfig c;
  for (int i = 0; i < 3; ++i)
    c.dn[i] = static_cast<int>(packet.signedField(kPayload + 12 + 2 * static_cast<size_t>(i), 2, true));
  return c;
}
