#include "vistpoller/vist/VistReplyCheck.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "vistpoller/SerialTransfer.h"

namespace {

const char* const kErrorBodies[] = {"E:CMD", "E:PARAM", "E:NPAR", "E:PWD"};

// The conversion letter of the third conversion of a scanf format (0: none).
char thirdConversion(const char* format) {
  int seen = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && ((*p >= '0' && *p <= '9') || *p == 'l' || *p == 'h')) ++p;
    if (!*p) break;
    if (++seen == 3) return *p;
  }
  return 0;
}

}  // namespace

TextReplyCheck checkTextReply(const uint8_t* reply, size_t length, const char* replyFormat, int minFields) {
  TextReplyCheck out;
  // Text ends at a NUL byte, as the meter's replies never hold one.
  const std::string text(reinterpret_cast<const char*>(reply), length);
  // The scratch area is longer than the whole reply, so no string conversion can overrun it.
  std::vector<char> scratch(length + 1, 0);
  const char third = thirdConversion(replyFormat);
  if (length == 0 || text.c_str()[0] == 0) {
    out.fields = -1;
  } else if (third == 's') {
    out.fields = sscanf(text.c_str(), replyFormat, &out.first, &out.second, scratch.data());
  } else {
    int value = 0;
    out.fields = sscanf(text.c_str(), replyFormat, &out.first, &out.second, &value);
    out.intValue = value;
  }
  const size_t open = text.find('{');
  if (open != std::string::npos) {
    for (size_t i = open + 1; i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || text[i] == ':'); ++i)
      out.body.push_back(text[i]);
  }
  for (const char* e : kErrorBodies)
    if (out.body == e) out.errorReply = true;
  const bool closed = length >= 2 && reply[length - 2] == '}' && reply[length - 1] == '>';
  out.ok = out.fields != -1 && out.fields >= minFields && closed && !out.errorReply;
  return out;
}

bool acceptBinaryPacket(const uint8_t* reply, size_t length, uint8_t packetType, uint8_t* computed) {
  *computed = length > 5 ? checksum8(reply + 5, length - 5) : 0;
  if (length < 6) return false;
  return reply[4] == *computed && memcmp(reply, "HPT", 3) == 0 && reply[5] == packetType;
}
