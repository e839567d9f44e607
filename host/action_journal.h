// ActionJournal: the host's stand-in for the services that carry actions out (the modem's
// SMS, the mail service, traps, relays). It takes EventGSM_SendSMS, EventSendEmail,
// EventSendTrap, EventRelay and EventRelaySequence of any sender ("\w+") from the action
// queue and appends each, in the order taken, as one compact JSON line to /tmp/actions.jsonl
// (through syspaths, so under the root in tests and local runs):
//   {"action": class name, "sender": source name, "time": creation time, members...}
// with the members under their names in events.h (number, address, subject, text,
// recipient, oid, values, inform, state, relay, sequence, final_state).
//
// The file is opened for each line with O_APPEND and O_NOFOLLOW (a link planted in /tmp is
// never followed) and created 0644 when missing; a failed write is logged ("actionjournal"
// logger) and the line is lost, nothing else.
//
// Ownership: made with std::make_shared; the queue handler holds it weakly. start() and
// stop() on the host's thread; the handler runs on the action queue's consumer.
#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "sentrel/message.h"
#include "sentrel/msgqueue.h"

namespace host {

class ActionJournal : public std::enable_shared_from_this<ActionJournal> {
 public:
  static constexpr const char* FILE_PATH = "/tmp/actions.jsonl";

  explicit ActionJournal(sentrel::MessageQueue& queue_action);
  void start();
  void stop();

  // The line's JSON object for one action; null for a message that is no journaled action.
  static Json::Value describe(const sentrel::Message& action);
  // Appends the action's line; false when it could not be written (logged).
  bool append(const sentrel::Message& action);

 private:
  sentrel::Handler handler();
  sentrel::MessageQueue& queue_;
  std::mutex file_mu_;
};

}  // namespace host
