// NotificationConfParser: one stored notification entry back into a NotificationData record.
//
// The trigger and the optional state condition become condition records, each receiver
// entry a receiver record. Aliases are looked up in two tables built from the records' own
// ALIAS(), so the word a record writes and the word accepted are one value. Nested lists are
// resolved depth-first before the enclosing alias is looked up, so an error inside a nested
// list is the one raised. The parser only reads; every call builds new records; a failure
// ends the parse (no partial record) and reaches the caller:
//   NotificationConfException "unknown condition alias" / "unknown receiver alias";
//   KeyError for a missing "trigger", "receivers" or "class" (or an entry that is no mapping);
//   ArgumentError for an empty condition list, an alias that is no text, or arguments a
//   record's constructor does not take.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "scripts/stuff/conditions.h"
#include "host/opcli/host_services.h"
#include "scripts/stuff/receivers.h"

namespace alerttool {

// Stored configuration the tools refuse; a command error of the operator's program.
class NotificationConfException : public opcli::CLICommandException {
 public:
  using opcli::CLICommandException::CLICommandException;
};

class NotificationConfParser {
 public:
  // `conf` is held by reference, never copied or changed; it must outlive the parser.
  NotificationConfParser(std::string id_, const Json::Value& conf) : id(std::move(id_)), conf(conf) {}

  std::unique_ptr<NotificationData> parse() const;
  Condition parse_condition(const Json::Value& list) const;
  Condition build_condition_obj(const std::string& alias,
                                const std::vector<ConditionArg>& args) const;
  Receiver parse_receiver(const Json::Value& entry) const;

  const std::string id;
  const Json::Value& conf;
};

}  // namespace alerttool
