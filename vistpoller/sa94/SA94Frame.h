// One request/reply exchange of the SA-94 link, and the builders of its seven requests.
//
// A request is one to three bytes: a command byte (bit 7 set; the end command is the one
// byte 0x01) and operands with bit 7 clear. The reply is raw bytes up to a silence, with no
// checksum, length or echo; bytes past `replyLength` stay 0.
//
//   address select      C0|a19..14  a13..7  a6..0      reply byte 0: the status byte
//   block read          A0|segment  block&7F           the 128 bytes of the block
//   extended block read B7  40|segment<<3|block>>6  block&3F   (blocks 0..511)
//   parameter read      80|number                      value bytes 0..3, or BCD 1..3
//   end                 01                             no reply
//
// Plain data; the builders never fail.
#pragma once

#include <cstdint>

namespace sa94 {

struct SA94Frame {
  static const int kReplyCapacity = 512;
  uint8_t request[3] = {0, 0, 0};
  uint8_t reply[kReplyCapacity] = {};
  int requestLength = 0;
  int replyLength = 0;
  uint32_t address = 0;  // the low 20 bits are sent
  bool replyExpected = true;
};

void clearFrame(SA94Frame& frame);
void initFrame(SA94Frame& frame, uint32_t address);
void setAddressSelect(SA94Frame& frame);
void setReadCommand(SA94Frame& frame, int segment, int block);
void setExtendedReadCommand(SA94Frame& frame, int segment, int block);
void setFirmwareRead(SA94Frame& frame);
void setSettingsRead(SA94Frame& frame);
void setParameterRead(SA94Frame& frame, uint8_t code);
void setEndCommand(SA94Frame& frame);

}  // namespace sa94
