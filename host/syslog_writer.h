// SyslogWriter: the host's taker of the EventSyslog action. Each action becomes one datagram
// to the system-log socket (/dev/log, relocatable through syspaths), in syslog(3)'s form:
// "<PRI>Mmm dd hh:mm:ss monitor[pid]: text", PRI being facility daemon with the action's
// priority (its low three bits; the facility is always daemon).
//
// The text is data, never a format: it is copied as it is, except that control characters
// (CR, LF, TAB, ...) become blanks, since trap and user names come from outside and must not
// split or forge log lines.
//
// Sending never blocks the action queue: a full or missing system log drops the line. The
// first failure after a success (or after start) is logged as a warning, later ones at
// debug, so a missing system log costs one warning, not one per line (the warning itself
// could otherwise come back as a line to write).
//
// attach()/detach() subscribe and unsubscribe on the action queue (host thread); write() runs
// on the action queue's consumer and may also be called directly from any thread.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <string>

#include "sentrel/message.h"
#include "sentrel/msgqueue.h"

namespace host {

class SyslogWriter {
 public:
  static constexpr const char* kSocketPath = "/dev/log";
  static constexpr const char* kIdent = "monitor";

  // `socket_path`: the socket to send to; default syspaths::path(kSocketPath).
  explicit SyslogWriter(std::string socket_path = std::string());
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  void attach(sentrel::MessageQueue& queue_action);
  void detach(sentrel::MessageQueue& queue_action);

  // Sends one line; false when it could not be sent.
  bool write(int priority, const std::string& text);

  // The datagram for one line at the given time (local time), as write() sends it.
  static std::string format(int priority, const std::string& text, std::time_t when, int pid);

 private:
  sentrel::Handler handler();

  const std::string path_;
  int fd_ = -1;
  std::atomic<bool> failing_{false};
};

}  // namespace host
