/*
 * Turns stored group entries into Group objects and back, and builds the one-line text that stands
 * for a group in menus. Reads go from config_manager through entry_at, which insists on a mapping,
 * to get_group, which filters by type before it fills the contact sets; get_groups and
 * is_name_exist build on that path. Changes edit the mapping inside write_block, so a Group
 * obtained here is a detached copy that reaches the store only through save.
 */
#include "scripts/stuff/groups.h"

#include <algorithm>

#include "base/pyvalue.h"
#include "base/uuid4.h"
#include "scripts/stuff/shown.h"

namespace alerttool {

namespace {

Json::Value list_of(const ContactSet& set) {
  Json::Value list(Json::arrayValue);
  for (const std::string& m : set) list.append(m);
  return list;
}

// An absent key leaves the set as it is, but a key holding anything other than a list, null
// included, throws KeyError. Repeated members collapse in the set.
void add_all(ContactSet& set, const Json::Value& entry, const char* key) {
  if (!entry.isMember(key)) return;
  const Json::Value& list = entry[key];
  if (!list.isArray()) throw KeyError(std::string("contact list '") + key + "' is no list");
  for (const Json::Value& v : list) set.insert(host::py_str(v));
}

// The entry's member `key`, null when absent.
Json::Value member_or_null(const Json::Value& entry, const char* key) {
  return entry.isMember(key) ? entry[key] : Json::Value();
}

// The returned reference points into `mapping`, so the caller must keep that value alive while
// using the entry.
const Json::Value& entry_at(const Json::Value& mapping, const std::string& id) {
  if (!mapping.isObject() || !mapping.isMember(id)) throw KeyError("'" + id + "'");
  const Json::Value& entry = mapping[id];
  if (!entry.isObject()) throw KeyError("entry '" + id + "' is no mapping");
  return entry;
}

// A null or numeric value equals no text, so delete_ passes over entries without a type.
bool text_equal(const Json::Value& a, const Json::Value& b) {
  return a.isString() && b.isString() && a.asString() == b.asString();
}

}  // namespace

Json::Value Group::serialize() const {
  Json::Value e(Json::objectValue);
  e["name"] = name;
  e["sms"] = list_of(phone);
  e["email"] = list_of(email);
  e["trap"] = list_of(snmp_trap);
  e["inform"] = list_of(snmp_inform);
  e["type"] = type;
  return e;
}

// For the members "a", "b" and "c" the loop stops after "a" and the rest are counted as 3 - 1,
// giving "a (+2 more)". An empty set gives an empty text.
std::string format_contacts(const ContactSet& members) {
  std::string text;
  size_t listed = 0;
  for (const std::string& m : members) {
    if (listed == Group::MAX_DISPLAYED_CONTACTS) break;
    if (listed) text += ", ";
    text += shown(m);
    ++listed;
  }
  // This test also keeps the unsigned subtraction from wrapping when the set is empty.
  if (members.size() > Group::MAX_DISPLAYED_CONTACTS)
    text += " (+" + std::to_string(members.size() - Group::MAX_DISPLAYED_CONTACTS) + " more)";
  return text;
}

// Empty sets add no piece, so no bare label or stray comma appears; a group without contacts ends
// right after the colon and blank.
std::string Group::str() const {
  std::vector<std::string> pieces;
  if (!email.empty()) pieces.push_back(format_contacts(email));
  if (!phone.empty()) pieces.push_back(format_contacts(phone));
  if (!snmp_trap.empty()) pieces.push_back("SNMP trap: " + format_contacts(snmp_trap));
  if (!snmp_inform.empty()) pieces.push_back("SNMP inform: " + format_contacts(snmp_inform));
  std::string contacts;
  for (size_t i = 0; i < pieces.size(); ++i) contacts += (i ? ", " : "") + pieces[i];
  return shown(name) + ": " + contacts;
}

Json::Value Groups::get_config() { return config_manager.read_config(); }

std::unique_ptr<Group> Groups::get_group(const std::string& id_, const Json::Value* groups_config,
                                         const Types& types) {
  // Declared outside the branch because `entry` refers into it until the function returns.
  Json::Value read;
  if (!groups_config) {
    read = get_config();
    groups_config = &read;
  }
  const Json::Value& entry = entry_at(*groups_config, id_);
  const Json::Value type = member_or_null(entry, "type");
  const bool accepted = std::any_of(types.begin(), types.end(), [&](const std::string& t) {
    return type.isString() && type.asString() == t;
  });
  // Leaving before the contact lists are read means a malformed list in a group of another type
  // raises nothing. A missing or non-text type is never accepted.
  if (!accepted) return nullptr;
  auto group = std::make_unique<Group>(
      create_group(id_, entry.isMember("name") ? entry["name"] : Json::Value(id_)));
  add_all(group->phone, entry, "sms");
  add_all(group->email, entry, "email");
  add_all(group->snmp_trap, entry, "trap");
  add_all(group->snmp_inform, entry, "inform");
  group->type = type;
  return group;
}

std::vector<Group> Groups::get_groups() {
  const Json::Value mapping = get_config();
  std::vector<Group> groups;
  if (!mapping.isObject()) return groups;
  // Handing over `mapping` keeps the listing to one read and one consistent state. An entry that
  // is no mapping ends the whole listing with KeyError; it is not skipped.
  for (const std::string& id : mapping.getMemberNames()) {
    std::unique_ptr<Group> g = get_group(id, &mapping);
    if (g) groups.push_back(std::move(*g));
  }
  return groups;
}

bool Groups::is_name_exist(const Json::Value& name) {
  for (const Group& g : get_groups())
    if (host::py_equal(g.name, name)) return true;
  return false;
}

Group Groups::new_group(const Json::Value& name) { return create_group(base::new_uuid4(), name); }

void Groups::save(const Group& group) {
  config_manager.write_block([&](Json::Value& mapping) {
    if (!mapping.isObject()) throw KeyError("stored groups are no mapping");
    // Replaces the whole entry under this id, so stored keys other than the six from serialize()
    // are dropped.
    mapping[group.id] = group.serialize();
  });
}

void Groups::delete_(const Json::Value& group_name) {
  config_manager.write_block([&](Json::Value& mapping) {
    if (!mapping.isObject()) throw KeyError("stored groups are no mapping");
    // Ids are gathered first, so an entry that is no mapping throws before any group has been
    // removed from `mapping`.
    std::vector<std::string> doomed;
    for (const std::string& id : mapping.getMemberNames()) {
      const Json::Value& entry = entry_at(mapping, id);
      const bool name_matches =
          group_name.isNull() || host::py_equal(member_or_null(entry, "name"), group_name);
      if (name_matches && text_equal(member_or_null(entry, "type"), "user_defined"))
        doomed.push_back(id);
    }
    for (const std::string& id : doomed) mapping.removeMember(id);
  });
}

}  // namespace alerttool
