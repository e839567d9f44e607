/*
 * Builds the variable map that a firing passes on and turns such a map into message text or trap
 * bindings. common_event_vars() reads the service's clock, configuration and controller state,
 * while prepare_text() and prepare_snmp_values() work from their arguments and the fixed OID
 * table. Both send long text values through cut_text(), so the same bound holds in either output.
 */
#include "services/notification/event_vars.h"

#include <time.h>

#include <cstring>

#include <json/value.h>

#include "sentrel/confstore.h"
#include "common/json_text.h"
#include "services/notification/notification_errors.h"
#include "services/notification/notification_service.h"
#include "base/pyvalue.h"
#include "host/snmp_oid.h"

namespace services {

namespace {

// strftime() returns 0 when the result does not fit the buffer, which gives an empty string here.
// The two formats used below need 10 and 8 characters.
std::string format_local(const struct tm& t, const char* format) {
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

// Site entry key of ['info'] -> event variable.
const std::pair<const char*, const char*> kSiteEntries[] = {
    {"id", "id"},          {"ad", "address"},   {"cr", "responsible"},
    {"co", "owner"},       {"ci", "installer"}, {"cc", "comments"},
};

}  // namespace

Json::Value common_event_vars(ServiceNotification& service, host::log::Logger& logger) {
  // Date and time are formatted from the same reading, so a firing at midnight cannot pair the old
  // date with the new time.
  const std::time_t now = std::chrono::system_clock::to_time_t(service.now());
  struct tm local {};
  localtime_r(&now, &local);

  // Stays an empty map when the read throws or yields something other than a map; the lookups
  // below then find nothing and the site entries become "?".
  Json::Value info(Json::objectValue);
  try {
    // Thrown inside the try so that a missing manager takes the same path as a failed read.
    if (!service.get_serviceman().confman) throw std::runtime_error("no configuration manager");
    Json::Value read = service.get_serviceman().confman->read_config({"info"});
    if (read.isObject()) info = read;
  } catch (...) {
    logger.exception("read info config error");
  }

  Json::Value vars(Json::objectValue);
  vars["cs"] = service.get_controller_state();
  vars["td"] = format_local(local, "%d.%m.%Y");
  vars["tt"] = format_local(local, "%H:%M:%S");
  for (const auto& entry : kSiteEntries) {
    const Json::Value* stored = info.find(entry.second, entry.second + strlen(entry.second));
    // A stored null is found and kept as null, which a message later shows as "None"; only an
    // absent key becomes "?".
    vars[entry.first] = stored ? *stored : Json::Value("?");
  }
  return vars;
}

std::string cut_text(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t mark = sizeof kCutMark - 1;
  // With limit 10 and the five-byte mark, keep starts at 5. If byte 5 is the second half of a
  // two-byte character, the loop steps back to 4 and the result has 9 bytes. The comparison keeps
  // the unsigned subtraction from wrapping.
  std::size_t keep = limit > mark ? limit - mark : 0;
  // Back over continuation bytes so that no character is split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + kCutMark;
}

std::string prepare_text(const Json::Value& text, const Json::Value& event_vars) {
  if (!text.isString()) throw WrongType("the message template is not a text");
  if (!event_vars.isObject()) throw WrongType("the event variables are not a map");
  const std::string tmpl = text.asString();
  const std::vector<std::string> keys = event_vars.getMemberNames();
  std::string out;
  out.reserve(tmpl.size());
  size_t pos = 0;
  // Stops as soon as the message is past its bound; the cut at the end marks it.
  while (pos < tmpl.size() && out.size() <= kMaxMessageText) {
    if (tmpl[pos] != '%') {
      out += tmpl[pos++];
      continue;
    }
    // The longest key that follows the percent sign (keys are two letters; a longer one
    // that begins with a shorter one still wins).
    const std::string* found = nullptr;
    // A percent sign at the very end is allowed: compare() accepts a position equal to the size,
    // and the empty rest matches no key.
    for (const std::string& key : keys)
      if (!key.empty() && tmpl.compare(pos + 1, key.size(), key) == 0 &&
          (!found || key.size() > found->size()))
        found = &key;
    if (!found) {
      // Copies the percent sign alone and rescans from the next byte, so "%%sn" still expands its
      // second half.
      out += tmpl[pos++];
      continue;
    }
    out += cut_text(host::py_str(event_vars[*found]), kMaxValueText);
    pos += 1 + found->size();
  }
  return cut_text(out, kMaxMessageText);
}

std::string json_text(const Json::Value& value) {
  jsontext::Options o;
  o.emit_utf8 = true;
  return jsontext::write(value, o);
}

const std::vector<SnmpAttr>& SNMP_ATTRS() {
  static const std::vector<SnmpAttr> attrs = [] {
    const std::string base = host::SNMP_ENTERPRISE_OID;
    const std::pair<const char*, const char*> table[] = {
        {"cs", ".3.1.3.5"}, {"id", ".3.1.3.4"}, {"ss", ".3.1.3.9"},  {"sv", ".3.1.3.8"},
        {"sn", ".3.1.3.7"}, {"sa", ".3.1.3.6"}, {"tt", ".3.1.3.11"}, {"td", ".3.1.3.10"},
    };
    std::vector<SnmpAttr> out;
    // Row order is binding order in the trap. The first row, for example, becomes "cs" with the
    // base OID followed by ".3.1.3.5".
    for (const auto& row : table) out.push_back({row.first, base + row.second, "s"});
    return out;
  }();
  return attrs;
}

Json::Value prepare_snmp_values(const std::string& notification_name,
                                const Json::Value& event_vars, host::log::Logger& logger) {
  auto binding = [](const std::string& oid, const std::string& type, const Json::Value& value) {
    Json::Value b(Json::objectValue);
    b["oid"] = oid;
    b["type"] = type;
    b["value"] = value;
    return b;
  };
  const std::string base = host::SNMP_ENTERPRISE_OID;
  Json::Value values(Json::arrayValue);
  values.append(binding(base + ".3.1.3.2", "s", notification_name));
  values.append(binding(base + ".3.1.3.3", "s", "1"));
  for (const SnmpAttr& attr : SNMP_ATTRS()) {
    // find() must not be called on a text or a number, so a value that is no map is treated as
    // having none of the keys.
    const Json::Value* v =
        event_vars.isObject() ? event_vars.find(attr.key.data(), attr.key.data() + attr.key.size())
                              : nullptr;
    if (!v) {
      logger.error("no '" + attr.key + "' value");
      continue;
    }
    // Only texts are cut; a numeric "id" stays a JSON number although its binding type is "s".
    values.append(binding(attr.oid, attr.type,
                          v->isString() ? Json::Value(cut_text(v->asString(), kMaxValueText)) : *v));
  }
  return values;
}

}  // namespace services
