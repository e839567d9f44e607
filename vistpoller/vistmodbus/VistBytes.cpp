/*
 * Converts Cyrillic by fixed offsets, in two ranges because the UTF-8 lead byte changes after п: А
 * (C0) becomes D0 90, р (F0) becomes D1 80.
 */
#include "vistpoller/vistmodbus/VistBytes.h"

std::string cp1251ToUtf8(const uint8_t* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length && text[i] != 0; ++i) {
    const uint8_t b = text[i];
    if (b >= 0xC0 && b <= 0xEF) {
      out += static_cast<char>(0xD0);
      out += static_cast<char>(b - 0x30);
    } else if (b >= 0xF0) {
      out += static_cast<char>(0xD1);
      out += static_cast<char>(b - 0x70);
    } else if (b == 0xB8) {
      out += "\xD1\x91";
    } else if (b == 0xA8) {
      out += "\xD0\x81";
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}
