// The two checks of a VIST reply. A text reply ("HL0[<n>:<virtual device>]{<body>}>") is
// judged by how many fields the step's reply format converts, by its last two bytes "}>"
// and by the four error bodies; literal text after the last conversion is not compared
// (the meter's own acknowledgements vary). A binary packet ("HPT", length, checksum, type,
// payload) is accepted when its magic, its 8-bit sum of bytes 5 to the end and its type
// byte are right.
//
// Pure functions on the received bytes (at most the exchange's reply limit); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vistpoller/vist/VistSteps.h"

struct TextReplyCheck {
  int fields = -1;           // conversions of the reply format; -1 for an empty reply
  int first = 0;             // the bracket numbers
  int second = 0;
  int32_t intValue = 0;      // the third field, when it is a number
  bool errorReply = false;   // the body is E:CMD, E:PARAM, E:NPAR or E:PWD
  std::string body;          // capital letters and colons at the start of the body
  bool ok = false;
};

TextReplyCheck checkTextReply(const uint8_t* reply, size_t length, const char* replyFormat, int minFields);

// `*computed` gets the sum of bytes 5 to the end (0 for a reply of 5 bytes or fewer).
bool acceptBinaryPacket(const uint8_t* reply, size_t length, uint8_t packetType, uint8_t* computed);
