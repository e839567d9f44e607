// NotificationWizard: the console dialogue in which the operator creates one notification,
// or changes a stored one, question by question, and its sub-dialogues: the trigger and
// condition dialogue (prompt_condition), the receiver selection (prompt_receivers) and the
// relay sequence dialogue (prompt_relay).
//
// run_wizard() is a state machine of six steps (name, edit menu, trigger, state condition,
// receivers, save) driven by a WizardState, so "-", the interrupt key in a prompt and end of
// input step back exactly one question; the abort entry 0 (or the interrupt key in a menu)
// ends the run with DialogAbort("Master aborted!"), and going back from the first menu
// ends it with DialogBack. It writes the configuration at most once, the finished record
// at the last step, through the notification store; nothing else is written. It returns
// the record it saved.
//
// The sensors come from the object the host hands in (the sensor manager, or anything that
// answers get_all_sensors_views()). Single-threaded: the operator's console thread.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "scripts/stuff/dialogs.h"
#include "scripts/stuff/groups.h"
#include "scripts/stuff/notifications.h"
#include "scripts/stuff/receivers.h"

namespace alertwizard {

// What the wizard reads of the sensor manager: sensor id -> view dictionary, of which
// "alias" and "name" are used. Errors pass out of the wizard unchanged.
class SensorViews {
 public:
  virtual ~SensorViews() = default;
  virtual Json::Value get_all_sensors_views() = 0;
};

// The first menu: stored notifications by name, or a new name typed in.
class AddorEditDialog : public ChooseDialog {
 public:
  using ChooseDialog::ChooseDialog;
  std::string PROMPT_TEXT() const override;
  // A new name: one word, not taken by a stored user-defined notification.
  void on_else(const std::string& str_) override;

  std::string new_name;  // set when the result is a new name
};

class NotificationWizard {
 public:
  explicit NotificationWizard(std::shared_ptr<SensorViews> sensors) : sensors(std::move(sensors)) {}

  alerttool::Condition prompt_condition(const std::string& condition_type_str = "",
                                        bool is_trigger = false);
  alerttool::Receiver prompt_relay();
  std::vector<alerttool::Receiver> prompt_receivers();
  void print_condition(const alerttool::NotificationData& notification);
  void set_trigger(alerttool::NotificationData& notification);
  void set_state_condition(alerttool::NotificationData& notification);
  void set_receivers(alerttool::NotificationData& notification);
  std::shared_ptr<alerttool::NotificationData> run_wizard();

  std::shared_ptr<SensorViews> sensors;
  alerttool::Notifications notifications;
  alerttool::Groups groups;
};

// The two menu variants the condition dialogue's module offers (nothing builds them).
class SensorTypeDialog : public ChooseDialog {
 public:
  SensorTypeDialog(std::string text, std::vector<Entry> choice_list,
                   std::shared_ptr<SensorViews> sensorhub)
      : ChooseDialog(std::move(text), std::move(choice_list)), sensorhub(std::move(sensorhub)) {}
  // An empty line asks again; other free text names a new (unsaved) contact group.
  void on_else(const std::string& str_) override;

  std::shared_ptr<SensorViews> sensorhub;
  std::shared_ptr<alerttool::Group> new_group;
};

class AdditionalConditionDialog : public ChooseDialog {
 public:
  using ChooseDialog::ChooseDialog;
  std::string ABORT_TEXT() const override { return "No additional conditions"; }
  // Entry 0 (and the interrupt key) end the menu with no result.
  void on_abort() override {
    chosen = nullptr;
    stop();
  }
};

}  // namespace alertwizard
