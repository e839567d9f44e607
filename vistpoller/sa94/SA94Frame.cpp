/*
 * Turns one exchange of the link into bytes: each builder masks its operands into the request
 * through setRequest, which first wipes the reply of the previous exchange. initFrame comes first,
 * because setAddressSelect reads the address stored there. setEndCommand alone turns replyExpected
 * off and no other builder turns it back on, so a frame used after it needs initFrame again.
 */
#include "vistpoller/sa94/SA94Frame.h"

#include <cstring>

namespace sa94 {

namespace {

void setRequest(SA94Frame& frame, int length, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0) {
  clearFrame(frame);
  frame.request[0] = b0;
  frame.request[1] = b1;
  frame.request[2] = b2;
  frame.requestLength = length;
}

}  // namespace

void clearFrame(SA94Frame& frame) {
  std::memset(frame.request, 0, sizeof frame.request);
  std::memset(frame.reply, 0, sizeof frame.reply);
  frame.replyLength = 0;
}

void initFrame(SA94Frame& frame, uint32_t address) {
  frame.address = address;
  clearFrame(frame);
  frame.requestLength = 0;
  frame.replyExpected = true;
}

void setAddressSelect(SA94Frame& frame) {
  const uint32_t a = frame.address;
  setRequest(frame, 3, static_cast<uint8_t>(0xC0 | ((a >> 14) & 0x3F)), static_cast<uint8_t>((a >> 7) & 0x7F),
             static_cast<uint8_t>(a & 0x7F));
}

void setReadCommand(SA94Frame& frame, int segment, int block) {
  setRequest(frame, 2, static_cast<uint8_t>(0xA0 | (segment & 0x1F)), static_cast<uint8_t>(block & 0x7F));
}

void setExtendedReadCommand(SA94Frame& frame, int segment, int block) {
  // Segment 2, block 300: 40|10|4 gives 54, and 300 & 3F gives 2C.
  setRequest(frame, 3, 0xB7, static_cast<uint8_t>(0x40 | ((segment << 3) & 0xFF) | ((block >> 6) & 7)),
             static_cast<uint8_t>(block & 0x3F));
}

void setFirmwareRead(SA94Frame& frame) { setRequest(frame, 2, 0xA0, 0x02); }

void setSettingsRead(SA94Frame& frame) { setRequest(frame, 2, 0xA0, 0x00); }

void setParameterRead(SA94Frame& frame, uint8_t code) { setRequest(frame, 1, static_cast<uint8_t>(0x80 | code)); }

void setEndCommand(SA94Frame& frame) {
  setRequest(frame, 1, 0x01);
  frame.replyExpected = false;
}

}  // namespace sa94
