// Event variables and message rendering.
//
// The event variables of a firing are a JSON object of two-letter keys built by the
// trigger that fired and handed unchanged to every receiver. Every trigger sets the common
// keys (common_event_vars): "cs" controller state, "td"/"tt" local date "%d.%m.%Y" and
// time "%H:%M:%S" of one clock reading, and the site entries of ['info'] ("id" id, "ad"
// address, "cr" responsible, "co" owner, "ci" installer, "cc" comments; "?" only when the
// entry is missing). Each kind of trigger adds "sa", "sn", "ss", "sv" and "sc".
//
// prepare_text() fills a message template: "%" followed by a key of the map becomes the
// text form of that key's value (host::py_str), in one pass over the template, so text
// inside an inserted value is never expanded again. prepare_snmp_values() gives the
// variable bindings of a notification trap: the name, "1", then cs, id, ss, sv, sn, sa,
// tt, td as stored (a missing one is logged "no '{0}' value" and left out).
//
// Rendered texts are bounded: a value longer than kMaxValueText bytes is cut before it is
// substituted (in message texts and trap bindings alike), and a message stops growing at
// kMaxMessageText bytes; each cut text ends in kCutMark. Without the bounds a template of
// many "%sv" on a sensor with a long value multiplies it into messages, actions and
// journal lines of tens of megabytes.
//
// Pure functions apart from the reads named; safe from any thread.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/logging.h"

namespace services {

class ServiceNotification;

// The common keys. The site information is read through the service's configuration
// manager; a failed read logs "read info config error" (exception level) to `logger` and
// counts as empty. The controller state's failure (no sensor "CNT") propagates.
Json::Value common_event_vars(ServiceNotification& service, host::log::Logger& logger);

// The longest substituted value and the longest message text, in bytes, cut mark included.
// An SMS carries 160 characters, a trap binding is one line of the trap tool's command, and
// a periodic report of 32 sensors stays well inside the value bound.
constexpr std::size_t kMaxValueText = 4096;
constexpr std::size_t kMaxMessageText = 16384;
// What ends a text that was cut.
constexpr char kCutMark[] = "[...]";

// `text` itself when it has at most `limit` bytes; otherwise its beginning, cut at a
// character boundary of UTF-8, followed by kCutMark, `limit` bytes at most together.
std::string cut_text(const std::string& text, std::size_t limit);

// `text` with every "%key" of `event_vars` replaced by the text form of its value, each value
// cut to kMaxValueText and the result to kMaxMessageText. Throws WrongType when `text` is no
// text or `event_vars` no map.
std::string prepare_text(const Json::Value& text, const Json::Value& event_vars);

// The compact JSON text of a value (the periodic report's "sv").
std::string json_text(const Json::Value& value);

// One trap binding: the event variable key and its OID and type.
struct SnmpAttr {
  std::string key;
  std::string oid;
  std::string type;
};
// The eight event variables a notification trap carries, in binding order.
const std::vector<SnmpAttr>& SNMP_ATTRS();

// The list of {"oid", "type", "value"} maps of a notification trap; text values longer than
// kMaxValueText are cut, other values go as they are.
Json::Value prepare_snmp_values(const std::string& notification_name,
                                const Json::Value& event_vars, host::log::Logger& logger);

}  // namespace services
