// The SA-94 link: the serial settings of the port and the exchange with its retry rule.
#include <algorithm>

#include "vistpoller/ItemFiles.h"
#include "vistpoller/SerialLine.h"
#include "vistpoller/sa94/SA94.h"

using sa94::SA94Frame;

namespace {

const unsigned kDefaultBaud = 4800;
// 0.9 s of silence. The reply has no length field, so this gap is what ends it.
const cc_t kInterByteTenths = 9;

}  // namespace

void SA94::open_tty() {
  general_->line(0).put("Open port: ").put(dev).put(", bauds: ").put(static_cast<int>(tc_baud))
      .put(", parity: ").put(static_cast<int>(tc_parity)).line(1);
  base::LineSettings line;
  // The configured speed; a code the daemon does not know opens the meter's usual 4800.
  line.baud = meterLineBaud(tc_speed, tc_baud, 0, 7, kDefaultBaud);
  // Any other parity code leaves the default of LineSettings.
  if (tc_parity == 1) line.parity = base::LineParity::Even;
  if (tc_parity == 2) line.parity = base::LineParity::Odd;
  line.extended_input = true;
  line.read_timeout_tenths = kInterByteTenths;
  // Nothing is returned to the caller; a failure shows here only in the log.
  if (!openLine(line)) {
    general_->text("Opening port - FAILURE");
    general_->text(lineError);
    return;
  }
  general_->text("Open port - Success");
}

void SA94::sendRecv(SA94Frame& frame) {
  ExchangeReply reply;
  // Pause flag 0: only /tmp/pause_hmd_all holds this meter back.
  transfer(frame.requestLength, frame.request, reply, SA94Frame::kReplyCapacity, false);
  // Clears what an earlier attempt left, so that bytes past replyLength are 0.
  std::fill(frame.reply, frame.reply + SA94Frame::kReplyCapacity, 0);
  // Takes the smallest of the reported length, the bytes held and the 512 of the frame, so the
  // copy cannot run past either buffer. A negative length becomes 0.
  const int received =
      std::min<int>({reply.length, static_cast<int>(reply.bytes.size()), SA94Frame::kReplyCapacity});
  frame.replyLength = received > 0 ? received : 0;
  std::copy(reply.bytes.begin(), reply.bytes.begin() + frame.replyLength, frame.reply);
}

// Repeats the request only while the reply is empty, up to kExchangeTries times. One byte is
// enough for success; its meaning is left to the caller.
bool SA94::exchange(SA94Frame& frame) {
  bool ok = false;
  for (int attempt = 0; attempt < kExchangeTries; ++attempt) {
    if (debug_->enabled()) {
      debug_->line(0).put("Send ").put(frame.requestLength).put(" bytes: ");
      debug_->dump(frame.request, static_cast<unsigned>(frame.requestLength)).line(1);
    }
    sendRecv(frame);
    if (debug_->enabled()) {
      debug_->line(0).put("Recv ").put(frame.replyLength).put(" bytes: ");
      debug_->dump(frame.reply, static_cast<unsigned>(frame.replyLength)).line(1);
    }
    // Returns after a single send and leaves the connection state alone, since silence proves
    // nothing here.
    if (!frame.replyExpected) {
      debug_->text("Response must not be, return.");
      return true;
    }
    debug_->text("Must be response");
    if (frame.replyLength > 0) {
      ok = true;
      break;
    }
  }
  // Reported once per exchange, after the last attempt, so a retry that succeeds does not show as
  // a lost connection.
  setConnected(ok, uuid);
  return ok;
}

bool SA94::ReadArchiveRecord(SA94Frame& frame, int segment, int block) {
  // The extended form carries a nine-bit block number, the plain one seven bits.
  if (extendedArchive)
    sa94::setExtendedReadCommand(frame, segment, block);
  else
    sa94::setReadCommand(frame, segment, block);
  return exchange(frame);
}

bool SA94::selectMeter(SA94Frame& frame) {
  // Also sets replyExpected again, which sendEnd leaves off.
  sa94::initFrame(frame, tc_sernum);
  sa94::setAddressSelect(frame);
  return exchange(frame);
}

bool SA94::sendEnd(SA94Frame& frame) {
  sa94::setEndCommand(frame);
  return exchange(frame);
}
