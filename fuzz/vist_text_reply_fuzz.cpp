// A VIST meter's reply as the request engine judges it: the text check against every reply
// format of the step tables, and the binary packet check against every packet type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vistpoller/vist/VistReplyCheck.h"
#include "vistpoller/vist/VistSteps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine never takes more than its reply limit.
  if (size > 299) size = 299;
  static const VistScript* const kScripts[] = {&reqArchiveHeader, &reqArchiveSetPosData, &reqDevCRC,
                                                &reqVirtDevCnt,    &reqReturnText,        &reqMomentC};
  for (const VistScript* script : kScripts)
    for (int i = 0; i < script->count; ++i) {
      const VISTRequestStep& step = script->steps[i];
      if (step.binary) {
        uint8_t computed = 0;
        acceptBinaryPacket(data, size, step.packetType, &computed);
        continue;
      }
      const TextReplyCheck c = checkTextReply(data, size, step.replyFormat, step.minFields);
      // A passed reply ends in "}>" and is no error body.
      if (c.ok && (size < 2 || data[size - 1] != '>' || data[size - 2] != '}' || c.errorReply)) std::abort();
    }
  return 0;
}
