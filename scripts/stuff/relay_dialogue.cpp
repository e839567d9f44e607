// The relay sequence dialogue: an execution unit, its final state and, for the buzzer, a
// sequence of timed on/off elements played first.
#include <algorithm>

#include "scripts/stuff/console.h"
#include "host/opcli/host_services.h"
#include "scripts/stuff/notification_wizard.h"
#include "base/pattern.h"
#include "base/pyvalue.h"

namespace alertwizard {

using namespace alerttool;

namespace {

// Accepts exactly "0" or "1" as received, with no trimming, so a padded " 1" is refused.
class RelayStateDialog : public PromptDialog {
 public:
  using PromptDialog::PromptDialog;
  void process_input(const std::string& inp) override {
    if (inp == "0" || inp == "1")
      PromptDialog::process_input(inp);
    else
      on_incorrect_input();
  }
};

// Tells three inputs apart. A blank line returns null, which ends the series in prompt_relay(); a
// state and a number of digits, as in "1:5000", is an element; anything else, such as "2:100" or
// "1:", is refused.
class RelaySeqDialog : public PromptDialog {
 public:
  using PromptDialog::PromptDialog;
  void process_input(const std::string& inp) override {
    const std::string line = trim(inp);
    if (line.empty()) {
      ret = Json::Value();
      stop();
    } else if (host::match_start("(0|1):[0-9]+\\z", line)) {
      PromptDialog::process_input(line);
    } else {
      on_incorrect_input();
    }
  }
  void on_incorrect_input() override { console().print("Error: incorrect input!\n\texample: 1:5000"); }
};

// Used for the preview only; the items "1:5000" and "0" give ['1:5000', '0'].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", '" : "'") + items[i] + "'";
  return s + "]";
}

}  // namespace

Receiver NotificationWizard::prompt_relay() {
  std::vector<std::shared_ptr<SensorMenuItem>> units;
  const Json::Value views = sensors->get_all_sensors_views();
  // An answer that is no object has no member names to ask for, so the menu is then left without
  // units.
  if (views.isObject()) {
    for (const std::string& id : views.getMemberNames()) {
      const Json::Value& view = views[id];
      if (!view.isObject()) continue;
      const std::string alias = host::py_str(view.get("alias", ""));
      // Each key serves as a pattern matched from the start of the alias, which keeps sensors that
      // are no execution units out of the menu.
      for (const std::string& key : opcli::RELAYS_DESCRIPTION_KEYS())
        if (host::match_start(key, alias))
          units.push_back(std::make_shared<SensorMenuItem>(host::py_str(view.get("name", "")), alias));
    }
  }
  // Sorts by the text the operator sees; units with equal text keep the order of the views.
  std::stable_sort(units.begin(), units.end(),
                   [](const auto& a, const auto& b) { return a->str() < b->str(); });
  auto relay = ChooseDialog("Choose execution unit", std::vector<Entry>(units.begin(), units.end()))
                   .show_as<SensorMenuItem>();
  // Asked before the timed elements although it is played last, so that each preview below can
  // show the complete sequence.
  const std::string final_state =
      RelayStateDialog(format("Select final state for '{0}' (0/1)", {relay->str()})).show().asString();
  std::vector<std::string> elements;
  // Other units skip this loop, and their sequence is the final state alone.
  if (relay->is_buzzer()) {
    for (;;) {
      Json::Value element =
          RelaySeqDialog("Enter new sequence element ( [ON-1/OFF-0]:[XXX msec] ) or empty to continue")
              .show();
      if (element.isNull()) break;
      elements.push_back(element.asString());
      // The final state goes into a copy, because elements must hold timed entries only while more
      // may follow.
      std::vector<std::string> shown = elements;
      shown.push_back(final_state);
      console().print(format("Sequence for '{0}':\n{1}", {relay->str(), quoted_list(shown)}));
    }
  }
  // Elements "1:5000" and "0:200" with final state "0" give "1:5000, 0:200, 0"; with no elements
  // the result is just "0".
  std::string seq;
  for (const std::string& e : elements) seq += e + ", ";
  seq += final_state;
  return std::make_shared<RelayNotificationDataReceiver>(relay->alias(), seq);
}

}  // namespace alertwizard
