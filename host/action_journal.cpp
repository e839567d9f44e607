/*
 * Turns action messages from the queue into JSON lines in the journal file. start() subscribes a
 * handler for each name in kActions; a delivered message goes through that handler to append(),
 * which has describe() build the object and then writes it with file_mu_ held. Failures end in
 * append()'s return value, which the handler drops, so the queue sees a null result either way.
 */
#include "host/action_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <json/value.h>

#include "sentrel/events.h"
#include "common/json_text.h"
#include "base/files.h"
#include "base/logging.h"
#include "common/syspaths.h"

namespace host {

namespace {

// Keep in step with the casts in describe(): a name added only here is delivered but yields null
// and is dropped without a log entry, and a cast added only there is never reached from the queue.
const char* const kActions[] = {"EventGSM_SendSMS", "EventSendEmail", "EventSendTrap",
                                "EventRelay", "EventRelaySequence"};

std::string compact(const Json::Value& v) {
  jsontext::Options o;
  o.emit_utf8 = true;
  return jsontext::write(v, o);
}

}  // namespace

ActionJournal::ActionJournal(sentrel::MessageQueue& queue_action) : queue_(queue_action) {}

sentrel::Handler ActionJournal::handler() {
  // The object must already be owned by a shared_ptr, so start() cannot be called from the
  // constructor: the weak pointer would be empty and each message would be ignored.
  std::weak_ptr<ActionJournal> weak = weak_from_this();
  // stop() passes a newly built handler, so unsubscribing has to match on the owner and name given
  // here, not on the lambda.
  return sentrel::make_handler(this, "ActionJournal.append",
                               [weak](sentrel::Message& m) -> Json::Value {
                                 if (auto self = weak.lock()) self->append(m);
                                 return Json::Value();
                               });
}

void ActionJournal::start() {
  for (const char* action : kActions) queue_.subscribe("\\w+", action, handler());
}

void ActionJournal::stop() {
  for (const char* action : kActions) queue_.unsubscribe("\\w+", action, handler());
}

Json::Value ActionJournal::describe(const sentrel::Message& m) {
  Json::Value line(Json::objectValue);
  line["action"] = m.class_name();
  line["sender"] = m.sender().source_name();
  line["time"] = m.time;
  if (auto* sms = dynamic_cast<const sentrel::EventGSM_SendSMS*>(&m)) {
    line["number"] = sms->number;
    line["text"] = sms->text;
  } else if (auto* mail = dynamic_cast<const sentrel::EventSendEmail*>(&m)) {
    line["address"] = mail->address;
    line["subject"] = mail->subject;
    line["text"] = mail->text;
  } else if (auto* trap = dynamic_cast<const sentrel::EventSendTrap*>(&m)) {
    line["recipient"] = trap->recipient;
    line["oid"] = trap->oid;
    line["values"] = trap->values;
    line["inform"] = trap->inform;
  } else if (auto* relay = dynamic_cast<const sentrel::EventRelay*>(&m)) {
    line["state"] = relay->state;
    line["relay"] = relay->relay;
  } else if (auto* seq = dynamic_cast<const sentrel::EventRelaySequence*>(&m)) {
    line["sequence"] = seq->sequence;
    line["relay"] = seq->relay;
    line["final_state"] = seq->final_state;
  } else {
    return Json::Value();
  }
  return line;
}

bool ActionJournal::append(const sentrel::Message& action) {
  log::Logger& logger = log::get_logger("actionjournal");
  const Json::Value line = describe(action);
  if (line.isNull()) return false;
  const std::string text = compact(line) + "\n";
  // For "/tmp/actions.jsonl" the folder part is "/tmp". The mkdir result is ignored because an
  // existing folder is the usual case; a real failure shows up when the file is opened.
  const std::string path = syspaths::path(FILE_PATH);
  std::lock_guard<std::mutex> lock(file_mu_);
  // Under a relocated root the folder may not exist yet.
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  // /tmp is world-writable: a link, FIFO or anything else planted there is refused at once
  // (a FIFO opened for writing would block every later action), and the next action tries
  // again, so the journal resumes once the planted file is gone.
  base::UniqueFd fd = base::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) {
    logger.error("cannot open " + path + ": " + std::strerror(errno));
    return false;
  }
  // The newline is already part of the text, so no separate write can leave a line unterminated.
  const bool ok = base::write_all(fd.get(), text.data(), text.size());
  if (!ok) logger.error("cannot write " + path + ": " + std::strerror(errno));
  return ok;
}

}  // namespace host
