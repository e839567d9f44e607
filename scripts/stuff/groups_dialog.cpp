/*
 * Leads the operator from the list of groups to one change of one group. GroupsDialog hands the
 * picked or newly named group to add_notification_way, which either erases a contact chosen from a
 * menu or runs NotificationWayDialog; that dialog opens the contact prompt for the chosen way,
 * which validates the line and may offer a test message. DialogBack is caught at two levels, in
 * change and in NotificationWayDialog::on_choice, and each returns to its own menu. The Group is
 * altered only after the last answer is in, so stepping back leaves it untouched.
 */
#include "scripts/stuff/groups_dialog.h"

#include <json/value.h>

#include "scripts/stuff/console.h"
#include "host/opcli/email.h"
#include "host/opcli/host_services.h"
#include "base/pattern.h"
#include "base/pyvalue.h"
#include "scripts/stuff/shown.h"

namespace alertwizard {

using alerttool::ContactSet;
using alerttool::Group;

namespace {

std::vector<Entry> entries_of(const std::vector<std::shared_ptr<Group>>& groups) {
  std::vector<Entry> entries;
  // Entry i must stand for groups[i], because GroupsDialog::on_choice indexes `groups` with the
  // menu position; skipping or reordering one here would change the wrong group.
  for (const auto& g : groups) entries.push_back(std::make_shared<MenuItem>(g->str(), Json::Value(), g));
  return entries;
}

// A contact of the removal menu: the set it is in and the contact itself.
struct Contact {
  // Points into the Group being changed, so a Contact must not outlive it.
  ContactSet* set;
  std::string value;
};

}  // namespace

// The base class is initialized before the members, so entries_of reads the `groups` parameter
// before it is moved into the member.
GroupsDialog::GroupsDialog(std::string text, std::vector<std::shared_ptr<Group>> groups)
    : ChooseDialog(std::move(text), entries_of(groups)), groups(std::move(groups)) {}

std::string GroupsDialog::PROMPT_TEXT() const {
  return format("Enter new group name or select existing group to modify:\n{0}",
                {ChooseDialog::PROMPT_TEXT()});
}

// DialogAbort is deliberately not handled here and passes on to the caller. After a completed
// change, stop() is what keeps the list from being asked again.
void GroupsDialog::change(const std::shared_ptr<Group>& group) {
  try {
    add_notification_way(*group);
  } catch (const DialogBack&) {
    return;  // the groups are listed again; a new group is dropped
  }
  result = group;
  stop();
}

void GroupsDialog::on_choice(size_t index, const Entry& obj) {
  (void)obj;
  change(groups[index]);
}

void GroupsDialog::on_else(const std::string& str_) {
  if (str_.empty()) return;
  // A name is a single word: "ops" passes, while "ops team" is refused because more text follows
  // the blank.
  if (!host::match_start("\\s*\\S+\\s*\\z", str_)) {
    on_incorrect_input();
    return;
  }
  alerttool::Groups store;
  // Compares with stored user-defined groups only, since get_groups leaves other types out.
  if (store.is_name_exist(str_)) {
    console().print("Error: name already exists!");
    return;
  }
  change(std::make_shared<Group>(store.new_group(trim(str_))));
}

void GroupsDialog::add_notification_way(Group& group) {
  const std::string name = host::py_str(group.name);
  // The dialog is a temporary; the shared pointer it returns keeps the chosen entry alive after it
  // is gone.
  auto action = ChooseDialog("Choose what you want to do",
                             {std::make_shared<MenuItem>("Add notification receiver", "ADD"),
                              std::make_shared<MenuItem>("Remove notification receiver", "REMOVE")})
                    .show_as<MenuItem>();
  if (*action == "REMOVE") {
    std::vector<Entry> contacts;
    std::vector<Contact> targets;
    const std::pair<ContactSet*, const char*> ways[] = {{&group.phone, "SMS"},
                                                        {&group.email, "E-Mail"},
                                                        {&group.snmp_trap, "SNMP Trap"},
                                                        {&group.snmp_inform, "SNMP Inform"}};
    // `contacts` and `targets` grow in step, so a menu position finds its set. With two phones and
    // one e-mail address, position 2 is the e-mail address and is erased from group.email.
    for (const auto& way : ways)
      for (const std::string& c : *way.first) {
        contacts.push_back(std::make_shared<MenuItem>(format("{0} {1}", {way.second, c}), c));
        targets.push_back({way.first, c});
      }
    ChooseDialog removal("Select receiver to remove", contacts);
    removal.show();
    const Contact& picked = targets[removal.chosen_index];
    picked.set->erase(picked.value);
    return;
  }
  // The title gets the name already passed through shown(), but the last argument is the raw name,
  // because NotificationWayDialog applies shown() itself.
  NotificationWayDialog way(format("Choose notification way for '{name}' group", {}, {{"name", alerttool::shown(name)}}),
                            {std::make_shared<TextEntry>("SMS-message"),
                             std::make_shared<TextEntry>("E-Mail"),
                             std::make_shared<TextEntry>("SNMP Trap"),
                             std::make_shared<TextEntry>("SNMP Inform")},
                            name);
  way.show();
  // The order must match the four menu entries above and the switch in
  // NotificationWayDialog::on_choice: position 2, "SNMP Trap", lands in snmp_trap. Adding a
  // contact the set already holds changes nothing.
  ContactSet* sets[] = {&group.phone, &group.email, &group.snmp_trap, &group.snmp_inform};
  sets[way.result.first]->insert(way.result.second);
}

// The answer is the pair in `result`, the way's position and the contact text, which
// add_notification_way reads after show().
void NotificationWayDialog::on_choice(size_t index, const Entry& obj) {
  (void)obj;
  const std::vector<std::pair<std::string, std::string>> named = {{"name", alerttool::shown(group_name)}};
  std::unique_ptr<AddContactBase> contact;
  switch (index) {
    case 0:
      contact = std::make_unique<AddContactSMS>(format("Enter phone number for '{name}'", {}, named));
      break;
    case 1:
      contact = std::make_unique<AddContactEmail>(format("Enter e-mail address for '{name}'", {}, named));
      break;
    case 2:
      contact = std::make_unique<AddSNMP>(
          format("Enter SNMP trap manager host name or IP address for '{name}'", {}, named));
      break;
    default:
      contact = std::make_unique<AddSNMP>(
          format("Enter SNMP inform manager host name or IP address for '{name}'", {}, named));
      break;
  }
  Json::Value text;
  try {
    text = contact->show();
  } catch (const DialogBack&) {
    // Reached from the contact prompt and from its test-message question alike. Without stop() the
    // ways are offered again, and the typed contact is lost.
    return;
  }
  result = {index, text.asString()};
  stop();
}

bool AddContactBase::prompt_test() {
  return YNDialog("Would you like to send test message").show();
}

void AddContactBase::process_input(const std::string& inp) {
  if (inp.empty()) return;
  if (validate(inp)) {
    // The answer is recorded before the test question, yet it counts only if show() returns: a
    // DialogBack thrown by the question skips that return. An empty line is ignored above without
    // an error message.
    stop();
    ret = inp;
    if (prompt_test()) send_test_message(inp);
    return;
  }
  on_incorrect_input();
}

std::function<std::time_t()> AddContactSMS::clock = [] { return std::time(nullptr); };

std::string test_sms_text(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // In the C locale the date takes 25 characters, well within the buffer. "%e" pads a one-digit
  // day with a blank, so day 3 gives two blanks after the month.
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %T  %Y", &local);
  return format("Tarnix test sms {0}", {date});
}

bool AddContactSMS::validate(const std::string& inp) {
  // The group makes "\\z" apply to the whole phone pattern; without it, an alternative inside the
  // pattern could match just the start of the line.
  return host::match_start(std::string("(?:") + opcli::PHONE_NUMBER_REGEX + ")\\z", inp);
}

void AddContactSMS::send_test_message(const std::string& to) {
  Json::Value args(Json::arrayValue);
  args.append(to);
  args.append(test_sms_text(clock()));
  opcli::create_action("EventGSM_SendSMS", args);
  console().print(format("Test message has being sent to '{0}'.", {to}));
}

bool AddContactEmail::validate(const std::string& inp) {
  return host::match_start("[^@\\s]+@[^@\\s]+\\.[^@\\s]+\\z", inp);
}

bool AddContactEmail::prompt_test() {
  bool enabled = false;
  try {
    opcli::SMTPConfig settings;
    const Json::Value smtp = settings.read_config();
    enabled = smtp.isObject() && smtp.isMember("enabled") && host::py_truth(smtp["enabled"]);
  } catch (const std::exception&) {
    // Settings that cannot be read count as a disabled service. The address is still accepted;
    // only the test message is left out.
    enabled = false;
  }
  // Asked outside the try block because DialogBack is a std::exception too, and the handler above
  // would swallow the operator's step back.
  if (enabled) return AddContactBase::prompt_test();
  console().print("WARNING! Email service is disabled! Use the 'email' command to configure it.");
  return false;
}

void AddContactEmail::send_test_message(const std::string& to) {
  opcli::Email::send_test_mail(to);
  console().print(format("Test message has being sent to '{0}'.", {to}));
}

// Any unbroken run of non-blank characters passes; the host is not looked up.
bool AddSNMP::validate(const std::string& inp) { return host::match_start("\\S+\\z", inp); }

}  // namespace alertwizard
