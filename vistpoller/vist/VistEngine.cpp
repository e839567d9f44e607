/*
 * Sends a script's steps to the meter one at a time and decides from each reply whether to go on,
 * repeat the step or start over. do_request builds the request text, send_request does the
 * exchange, and the reply then goes to the text or the binary check. Integer results and echoes
 * land in the driver's context and binary packets in its selected buffer, so selectedBuffer must
 * be set before a script with binary steps runs.
 */
#include "vistpoller/vist/VistEngine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vistpoller/ItemFiles.h"
#include "vistpoller/vist/HCD_VIST.h"
#include "vistpoller/vist/VistReplyCheck.h"

namespace {

// A meter that answers every binary step of a script in text would otherwise restart the
// script for ever: each restart passes the opening steps, which reset the error count.
const int kMaxRestarts = 5;

// Fills the format's one slot with the number argCode names: "CALL %d\r" with device_num 7 becomes
// "CALL 7\r". Both paths cut the request at 300 characters; the extra byte in text holds the NUL.
std::string buildRequest(const VISTRequestStep& step, const VISTFunctions& ctx, int32_t recCount) {
  char text[kVistBufferSize + 1];
  switch (step.argCode) {
    case kArgDevice: snprintf(text, sizeof text, step.requestFormat, ctx.device_num); break;
    case kArgVirtDev: snprintf(text, sizeof text, step.requestFormat, ctx.virtdev_num); break;
    case kArgRecCount: snprintf(text, sizeof text, step.requestFormat, recCount); break;
    default: return std::string(step.requestFormat).substr(0, kVistBufferSize);
  }
  return text;
}

// A binary reply as the engine shows it: rows of 16 bytes, lower-case digits, each byte
// followed by two blanks.
void dumpBinaryReply(UniLog& log, const uint8_t* bytes, size_t length) {
  log.text("Dumping packet:");
  for (size_t start = 0; start < length; start += 16) {
    std::string row;
    char cell[8];
    for (size_t i = start; i < length && i < start + 16; ++i) {
      snprintf(cell, sizeof cell, "0x%02x  ", bytes[i]);
      row += cell;
    }
    log.text(row);
  }
  log.text("Dumping packet done.");
}

}  // namespace

void vistLogf(UniLog& log, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Cuts a line at 511 characters, so a full 299-byte text reply with its prefix still fits.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log.text(text);
}

bool send_request(HCD_VIST& driver, const std::string& request, ExchangeReply& reply) {
  UniLog& log = driver.log();
  const int length = static_cast<int>(request.size());
  driver.transferChunked(length, reinterpret_cast<const uint8_t*>(request.data()), reply, kVistReplyLimit);
  vistLogf(log, "send_request::send %d bytes.", length);
  // Tested after the transfer, so END has already gone out. do_request tells this false from a
  // silent meter by its own isEnd.
  if (request == "END\r") {
    log.text("send_request::Request is END => return false;");
    return false;
  }
  vistLogf(log, "send_request::Received %d bytes.", reply.length);
  if (reply.length > 0) log.dump(reply.bytes.data(), static_cast<unsigned>(reply.length));
  return reply.length > 0;
}

bool do_request(HCD_VIST& driver, const VistScript& script, int32_t recCount) {
  VISTFunctions& ctx = driver.script;
  UniLog& log = driver.log();
  vistLogf(log, "virtdev_cnt = %d, driver = %p", driver.virtdev_cnt, static_cast<void*>(&driver));
  int step = 0;
  int errCnt = 0;
  int restarts = 0;
  bool fDone = false;
  log.text("Starting requests...");
  driver.notifyBusy(true);
  while (step < script.count) {
    const VISTRequestStep& s = script.steps[step];
    log.text("Start request cycle..");
    vistLogf(log, "ErrCnt = %d", errCnt);
    vistLogf(log, "VISTMaxErrors = %d", kVistMaxErrors);
    // Checked before sending: the fifth failure in a row makes errCnt 5, above the limit of 4, so
    // no sixth attempt goes out.
    if (errCnt > kVistMaxErrors || restarts >= kMaxRestarts) {
      log.text("Request error limit hit!");
      // Steps that passed earlier leave fDone true, and the batch must still return false.
      fDone = false;
      log.text("setConnected(false)");
      setConnected(false, driver.uuid);
      break;
    }
    ctx.virtdev_num = driver.selected_subsystem;
    vistLogf(log, "Selected subsytem = %d", ctx.virtdev_num);
    vistLogf(log, "Param index = %d", s.argCode);
    vistLogf(log, "Request format = %s", s.requestFormat);
    vistLogf(log, "NETADDR: vdn_num.device_num = %d", ctx.device_num);
    vistLogf(log, "VDNUMBER: vdn_num.virtdev_num  = %d", ctx.virtdev_num);
    vistLogf(log, "SETPOS: rec_count = %d", recCount);
    // This return skips the end of the function, so it releases the busy state itself. The test
    // applies to scripts without a record-count step too, hence the non-zero kNoRecCount.
    if (recCount == 0) {
      driver.notifyBusy(false);
      return false;
    }
    const std::string request = buildRequest(s, ctx, recCount);
    vistLogf(log, "Requesting: %s", request.c_str());
    const bool isEnd = request == "END\r";
    if (isEnd) log.text("Request is \"END\"");
    ExchangeReply reply;
    const bool got = send_request(driver, request, reply);
    const uint8_t* bytes = reply.bytes.data();
    const size_t length = static_cast<size_t>(reply.length);
    if (!got) {
      if (isEnd) {
        log.text("Request is \"END\" => fDone = true");
        ++step;
        fDone = true;
      } else {
        vistLogf(log, "Packet %d in %s FAIL [send request].", step, s.displayName);
        fDone = false;
        ++errCnt;
      }
    } else if (!s.binary) {
      const std::string text(reinterpret_cast<const char*>(bytes), length);
      vistLogf(log, "Response = %s", text.c_str());
      const TextReplyCheck c = checkTextReply(bytes, length, s.replyFormat, s.minFields);
      if (c.errorReply) log.text("Response error.");
      vistLogf(log, "TC : %s", c.body.c_str());
      if (!c.ok) {
        vistLogf(log, "Packet %d in %s FAIL [error format, text].", step, s.displayName);
        ++errCnt;
      } else {
        bool passed = true;
        // A kind takes effect only if its field was converted: VER has valueIndex 2 and needs
        // three fields, while CALL has -1 and delivers nothing.
        if (s.valueIndex >= 0 && s.valueIndex < c.fields) {
          if (s.kind == 'i') {
            log.text("RET_INT");
            ctx.lastIntResult = c.intValue;
          } else if (s.kind == 'n') {
            log.text("RET_VDN");
            ctx.lastVdnEcho = c.second;
            // The meter must confirm the selection: with virtual device 2 selected, a reply
            // starting "HL0[1:3]" gives second = 3, and VDN is sent again.
            if (ctx.lastVdnEcho != ctx.virtdev_num) {
              vistLogf(log, "VDN cmd failed, compare error:%d expected, but found %d", ctx.virtdev_num,
                       ctx.lastVdnEcho);
              ++errCnt;
              passed = false;
            }
          } else if (s.kind == 'k') {
            log.text("RET_NEW");
          }
        }
        if (!passed) continue;  // the same step again, without the "Connected" update
        fDone = true;
        ++step;
        errCnt = 0;
      }
    } else if (length <= 7 || ctx.selectedBuffer == -1) {
      // Past this branch the reply has at least 8 bytes, so bytes[4] and the compare with "HL0"
      // stay inside it.
      vistLogf(log, "Packet %d in %s FAIL [short binary reply or no buffer].", step, s.displayName);
      ++errCnt;
    } else {
      dumpBinaryReply(log, bytes, length);
      uint8_t computed = 0;
      if (acceptBinaryPacket(bytes, length, s.packetType, &computed)) {
        if (s.kind == 'k') log.text("RET_NEW 2");
        uint8_t* target = driver.buffers().data(ctx.selectedBuffer);
        const int size = driver.buffers().size(ctx.selectedBuffer);
        if (target && size > 0) {
          // The packet is stored from its "HPT" magic on, so offsets in the buffer count from
          // there. A longer packet is cut: 120 bytes into a buffer of 100 copies 100.
          memset(target, 0, static_cast<size_t>(size));
          memcpy(target, bytes, std::min(length, static_cast<size_t>(size)));
        }
        fDone = true;
        ++step;
        errCnt = 0;
      } else {
        vistLogf(log, "Packet %d in %s FAIL [error format, binary, expected type: %d]", step, s.displayName,
                 s.packetType);
        vistLogf(log, "Packet CRC %d, expected %d", bytes[4], computed);
        // The nested call has its own counters and reply, so bytes still points at the refused
        // packet. Its script is a single text step, which cannot reach this branch, so the
        // recursion stops at one level.
        do_request(driver, reqReturnText, kNoRecCount);
        if (length > 2 && memcmp(bytes, "HL0", 3) == 0) {
          log.text("Seems to be text format instead of binary. FAIL anyway. Will restart all.");
          step = 0;
          ++restarts;
        }
        ++errCnt;
      }
    }
    // END is left out because it counts as done even if the meter stayed silent, which shows
    // nothing about the connection.
    if (!isEnd && fDone) {
      log.text("setConnected(true)");
      setConnected(true, driver.uuid);
    }
  }
  driver.notifyBusy(false);
  log.text(fDone ? "Send batch over, OK" : "Send batch over, FAIL");
  return fDone;
}
