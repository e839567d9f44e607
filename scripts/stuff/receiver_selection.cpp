// The receiver selection: contact groups (one, or all that remain), execution units, one
// choice at a time, until "No additional receivers".
#include <algorithm>

#include "scripts/stuff/console.h"
#include "host/opcli/host_services.h"
#include "scripts/stuff/notification_wizard.h"
#include "base/pyvalue.h"

namespace alertwizard {

using namespace alerttool;

namespace {

// The OID menu: an empty line answers "no OID".
class OIDDialog : public ChooseDialog {
 public:
  using ChooseDialog::ChooseDialog;
  // Leaves chosen null, so the caller's show_as() result is null and the OID stays unset.
  void on_empty() override {
    stop();
    chosen = nullptr;
  }
};

// True as soon as one group has an entry in either set. One group with only e-mail and another
// with only SNMP traps therefore lead to both the text and the OID question.
bool any_of_sets(const std::vector<std::shared_ptr<Group>>& groups,
                 ContactSet Group::*a, ContactSet Group::*b) {
  return std::any_of(groups.begin(), groups.end(), [&](const std::shared_ptr<Group>& g) {
    return !((*g).*a).empty() || !((*g).*b).empty();
  });
}

}  // namespace

std::vector<Receiver> NotificationWizard::prompt_receivers() {
  std::vector<Receiver> receivers;
  std::vector<std::shared_ptr<Group>> all_groups;
  // Each group gets one shared object, used by the menu entries and by all_groups, so a chosen
  // group can later be found again by pointer.
  for (Group& g : groups.get_groups()) all_groups.push_back(std::make_shared<Group>(std::move(g)));
  for (;;) {
    std::vector<Entry> menu_items;
    for (const auto& g : all_groups)
      menu_items.push_back(std::make_shared<MenuItem>(g->str(), Json::Value(), g));
    // Offered only while groups remain, and it stands for those not yet chosen.
    if (!menu_items.empty()) menu_items.push_back(std::make_shared<MenuItem>("Everyone", "everyone"));
    menu_items.push_back(std::make_shared<MenuItem>("Execution unit", "relay"));
    menu_items.push_back(std::make_shared<MenuItem>("No additional receivers", "no"));
    // Shown outside the try block: a DialogBack from this menu leaves the method and drops the
    // receivers gathered so far, while one from the questions below cancels just the current
    // choice.
    auto choice = ChooseDialog("Choose notification receiver group", menu_items).show_as<MenuItem>();
    if (*choice == "no") return receivers;
    try {
      if (*choice == "relay") {
        receivers.push_back(prompt_relay());
      } else {
        // A copy of the pointers, so that erasing from all_groups further down does not disturb
        // the loop over the covered groups.
        std::vector<std::shared_ptr<Group>> covered;
        if (*choice == "everyone")
          covered = all_groups;
        else
          covered.push_back(std::static_pointer_cast<Group>(choice->object));
        const std::string shown = *choice == "everyone" ? "everyone" : choice->str();
        std::string text;
        if (any_of_sets(covered, &Group::email, &Group::phone))
          text = host::py_str(
              PromptDialog(format("Enter message text to send to '{0}'", {shown})).show());
        // Stays null when no covered group uses SNMP or the operator skips the question.
        Json::Value oid;
        if (any_of_sets(covered, &Group::snmp_trap, &Group::snmp_inform)) {
          std::vector<Entry> oids;
          for (const Json::Value& o : opcli::SNMP().get_user_oids())
            oids.push_back(std::make_shared<MenuItem>(host::py_str(o), o));
          auto picked = OIDDialog("Choose SNMP OID or empty line to skip", oids).show_as<MenuItem>();
          if (picked) oid = picked->value;
        }
        // Runs after the last question, so stepping back from a question leaves both receivers and
        // all_groups untouched. Everyone with three groups left adds three receivers with the same
        // text and OID.
        for (const auto& g : covered) {
          receivers.push_back(std::make_shared<GroupNotificationDataReceiver>(g->id, text, oid));
          // Takes the group off the next menu, so it cannot be chosen twice. Execution units have
          // no such limit and may be added repeatedly.
          all_groups.erase(std::remove(all_groups.begin(), all_groups.end(), g), all_groups.end());
        }
      }
      std::string listing;
      for (size_t i = 0; i < receivers.size(); ++i)
        listing += (i ? "\n\t" : "") + receivers[i]->str();
      console().print(format("Receivers are:\n\t{0}", {listing}));
    } catch (const DialogBack&) {
      // Nothing is added for this choice; the menu comes again.
    }
  }
}

}  // namespace alertwizard
