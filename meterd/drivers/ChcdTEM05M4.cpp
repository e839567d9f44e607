/*
 * Builds seven-byte requests from a fixed table and judges answers by length, refusal mark and
 * sum. The area number indexes both tables, so their rows must keep the order of E05M4DataArea.
 */
#include "meterd/drivers/ChcdTEM05M4.h"

namespace tem05m4 {

const unsigned char answerLength[kAreas] = {3, 2, 2, 3, 21, 21};
const unsigned char requestData[kAreas][6] = {
    {0, 0, 0, 0, 0, 0},                   // open: the net address instead
    {0x02, 0xFD, 0x03, 0x07, 0x06, 0x01},  // scheme byte
    {0x02, 0xFD, 0x03, 0x07, 0x39, 0x01},  // program version byte
    {0x02, 0xFD, 0x03, 0x07, 0x05, 0x02},  // counters configuration byte
    {0x02, 0xFD, 0x03, 0x00, 0x0A, 0x14},  // temperatures
    {0x02, 0xFD, 0x03, 0x00, 0x1E, 0x14},  // pressures
};

// A sum whose low byte is 0 gives 0x100, which the cast cuts to 0. For the temperatures row 0x03 +
// 0x00 + 0x0A + 0x14 = 0x21, so the check byte is 0xDF.
unsigned char RequestCheck(const unsigned char* table) {
  unsigned sum = 0;
  for (int i = 2; i <= 5; ++i) sum += table[i];
  return static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

std::vector<unsigned char> Request(E05M4DataArea area) {
  if (area <= DA05_OPEN || area >= kAreas) return {};
  std::vector<unsigned char> r(requestData[area], requestData[area] + 6);
  r.push_back(RequestCheck(requestData[area]));
  return r;
}

unsigned char AnswerStatus(E05M4DataArea area, const unsigned char* answer, size_t size) {
  // An area outside the table gets length 0 and so ends as kStatusShort.
  const size_t need = area >= 0 && area < kAreas ? answerLength[area] : 0;
  if (need < 2 || size < need) return kStatusShort;
  // Tested before the sum, so a full-length refusal reports as refused whatever its check byte
  // holds.
  if (answer[0] == 7) return kStatusRefused;
  unsigned sum = 0;
  for (size_t i = 0; i + 2 < need; ++i) sum += answer[i];
  return (sum & 0xFF) == answer[need - 1] ? kStatusOk : kStatusBadCheck;
}

bool isValidResult(const unsigned char* answer, size_t size, unsigned char status) {
  if (status >= 250 && status <= 253) return false;
  return !(size > 0 && answer[0] == 7);
}

}  // namespace tem05m4
