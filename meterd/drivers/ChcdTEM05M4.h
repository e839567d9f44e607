// The TEM-05M4 heat meter's request tables, request check byte, answer check and status
// codes. No factory key selects a TEM-05M4 driver, so nothing of it runs in the daemon;
// these pieces are kept, with their tests, for the day one does.
//
// A request for areas 1 to 5 is the area's six table bytes and a check byte, the two's
// complement of the sum of table bytes 2 to 5. An answer of L bytes is accepted when the
// sum of its bytes 0 to L - 3 equals its last byte. Answer byte 0 equal to 7, or a status
// from 250 to 253, marks a failed request.
#pragma once

#include <cstddef>
#include <vector>

enum E05M4DataArea { DA05_OPEN = 0, DA05_SCHEME, DA05_VERSION, DA05_COUNTERS, DA05_TEMPERATURES, DA05_PRESSURES };

namespace tem05m4 {

const int kAreas = 6;
// Bytes of the answer to each area.
extern const unsigned char answerLength[kAreas];
// The six request bytes of areas 1 to 5 (area 0 carries the net address instead).
extern const unsigned char requestData[kAreas][6];

// Status of the link after an exchange.
const unsigned char kStatusOk = 0;
const unsigned char kStatusShort = 251;     // the answer came short
const unsigned char kStatusRefused = 252;   // answer byte 0 was 7
const unsigned char kStatusBadCheck = 253;  // the answer's check failed

// The request of an area 1 to 5: the table bytes and the check byte; empty for area 0 or
// one past the table.
std::vector<unsigned char> Request(E05M4DataArea area);
unsigned char RequestCheck(const unsigned char* table);
// The status an answer of `size` bytes to `area` leaves.
unsigned char AnswerStatus(E05M4DataArea area, const unsigned char* answer, size_t size);
// False for a failed request: answer byte 0 equal to 7, or a status from 250 to 253.
bool isValidResult(const unsigned char* answer, size_t size, unsigned char status);

}  // namespace tem05m4
