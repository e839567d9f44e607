// The VIST request engine: runs one request script (VistSteps.h) on one HCD_VIST driver's
// meter and reports one boolean for the whole batch.
//
// Each step is sent with the driver's transferChunked (reply limit 299 bytes) and its reply
// checked (VistReplyCheck.h). A failed step is sent again; five failures in a row end the
// batch with false and write "Connected" 0. Accepted binary packets are copied, into the
// zero-cleared named buffer the caller selected, so decoders read zeros past a short packet.
// "END\r" always counts as done, whatever comes back. A binary step that gets a text reply
// restarts the script from its first step; a meter that keeps doing so fails the batch
// after five restarts instead of holding the line. A binary reply of 7 bytes or fewer, or
// one with no buffer selected, is a failed step.
//
// The script context (device and virtual-device numbers, the last integer result and echo,
// the selected buffer) belongs to the driver. Daemon thread only; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "vistpoller/SerialTransfer.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/vist/VistSteps.h"

class HCD_VIST;

struct VISTFunctions {
  int32_t device_num = -1;   // "CALL %d": the meter's number on the bus
  int32_t virtdev_num = 0;   // "VDN %d": copied from selected_subsystem before each step
  int32_t lastIntResult = 0; // the integer of the last accepted 'i' step
  int32_t lastVdnEcho = -1;  // the virtual device the meter named in the last 'n' step
  int selectedBuffer = -1;   // named buffer for accepted binary replies; -1 none
  int tempBuff = -1, intBuff = -1, momBuff = -1, archHeader = -1;
};

const int kVistMaxErrors = 4;
const int kVistReplyLimit = 299;
const int kVistBufferSize = 300;

// Runs the script's steps in order; `recCount` fills kArgRecCount steps (0: nothing is
// sent and the result is false).
bool do_request(HCD_VIST& driver, const VistScript& script, int32_t recCount);
// One exchange; false for "END\r" (whatever came) and when nothing came back.
bool send_request(HCD_VIST& driver, const std::string& request, ExchangeReply& reply);

// One log line built with printf.
void vistLogf(UniLog& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
