// Contact groups of the operator's notification tools and their store.
//
// A Group is a named set of destinations a notification's group receiver addresses: phone
// numbers (SMS), e-mail addresses, SNMP trap and inform recipients. Its stored form is the
// receiver group entry under ['notifications', 'groups', id] with the keys "name", "sms",
// "email", "trap", "inform", "type". Contact sets are ordered by bytes, so stored lists and
// the member a text form names (the smallest) are stable.
//
// Groups lists, looks up, creates, saves and deletes groups through the configuration
// helper; it keeps nothing between calls (every listing reads afresh, every change is one
// write block). Listing, name checks and deletion see only "user_defined" groups by default.
// Errors (a missing group, an entry that is no mapping, the helper's) reach the caller.
// Single-threaded: the operator's console.
#pragma once

#include <json/value.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/opcli/config_helper.h"

namespace alerttool {

// A key the stored form lacks where it is required, or an entry that is no mapping.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ContactSet = std::set<std::string>;

class Group {
 public:
  static constexpr size_t MAX_DISPLAYED_CONTACTS = 1;

  Group(std::string id_, Json::Value name) : id(std::move(id_)), name(std::move(name)) {}

  // The receiver group entry: all six keys, every time.
  Json::Value serialize() const;
  // "{name}: {contacts}": e-mail first, then phones (no label), "SNMP trap: ...",
  // "SNMP inform: ..."; each set shows its first member and " (+N more)".
  std::string str() const;

  std::string id;
  Json::Value name;
  ContactSet phone;
  ContactSet email;
  ContactSet snmp_trap;
  ContactSet snmp_inform;
  Json::Value type = "user_defined";  // null when the stored entry has none
};

// The contact text of one set.
std::string format_contacts(const ContactSet& members);

class GroupsConfig : public opcli::ConfigStoreHelper {
 public:
  GroupsConfig() : ConfigStoreHelper({"notifications", "groups"}, Json::Value(Json::objectValue)) {}
};

class Groups {
 public:
  using Types = std::vector<std::string>;

  Json::Value get_config();
  // The group stored under `id_`, or null when its type is not one of `types`. Throws
  // KeyError when nothing is stored under `id_` or the entry is no mapping.
  std::unique_ptr<Group> get_group(const std::string& id_,
                                   const Json::Value* groups_config = nullptr,
                                   const Types& types = {"user_defined"});
  std::vector<Group> get_groups();
  bool is_name_exist(const Json::Value& name);
  Group create_group(const std::string& id_, const Json::Value& name) { return Group(id_, name); }
  Group new_group(const Json::Value& name);
  void save(const Group& group);
  // Removes the user-defined groups with this name (all of them when `group_name` is null).
  void delete_(const Json::Value& group_name = Json::Value());

  GroupsConfig config_manager;
};

}  // namespace alerttool
