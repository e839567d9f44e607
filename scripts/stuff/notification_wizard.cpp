/*
 * Carries one NotificationData record through a chain of console questions and hands it to the
 * store at the end. A picked notification goes to the edit menu and stays there until saving,
 * while a typed name leads through trigger, state condition and receivers in turn. The set_
 * methods change the record in memory only, so nothing they do lasts before the save step. A
 * DialogBack that reaches the loop becomes a step back in the WizardState.
 */
#include "scripts/stuff/notification_wizard.h"

#include "scripts/stuff/console.h"
#include "base/pattern.h"
#include "base/pyvalue.h"
#include "scripts/stuff/wizard_state.h"

namespace alertwizard {

using alerttool::NotificationData;

namespace {
enum Step { STATE_NAME, STATE_EDIT, STATE_TRIGGER, STATE_STATE_CONDITION, STATE_RECEIVERS, STATE_SAVE };
}

std::string AddorEditDialog::PROMPT_TEXT() const {
  return format("Enter name or select to modify:\n{0}", {ChooseDialog::PROMPT_TEXT()});
}

void AddorEditDialog::on_else(const std::string& str_) {
  // The pattern allows blanks around the word but none inside it: "  door " passes, "front door"
  // does not, because \S+ stops at the space and \z then fails.
  if (!host::match_start("\\s*\\S+\\s*\\z", str_)) {
    on_incorrect_input();
    return;
  }
  if (alerttool::Notifications().is_name_exist(str_)) {
    console().print("Error: name already exists!");
    return;
  }
  new_name = trim(str_);
  ret = new_name;
  stop();
}

void NotificationWizard::print_condition(const NotificationData& notification) {
  console().print(format("Your notification will be generated when\n{0}",
                         {notification.format_conditions()}));
}

void NotificationWizard::set_trigger(NotificationData& notification) {
  notification.trigger = prompt_condition("source", true);
  // Prints both parts, so an edited notification that already has a state condition shows it next
  // to the new trigger.
  print_condition(notification);
}

void NotificationWizard::set_state_condition(NotificationData& notification) {
  if (YNDialog("Would you like to add state conditions").show()) {
    alerttool::Condition condition = prompt_condition();
    notification.state_condition = condition;
    print_condition(notification);
  } else {
    // Answering no also removes a condition the record had before; serialize() then leaves out its
    // key.
    notification.state_condition = nullptr;
  }
}

void NotificationWizard::set_receivers(NotificationData& notification) {
  // Replaces the whole list. If prompt_receivers() throws, the assignment never happens and the
  // old receivers stay.
  notification.receivers = prompt_receivers();
}

std::shared_ptr<NotificationData> NotificationWizard::run_wizard() {
  WizardState state(STATE_NAME);
  // Declared outside the loop so that earlier answers survive a step back, until the name step
  // puts another record in its place.
  std::shared_ptr<NotificationData> notification;
  for (;;) {
    try {
      if (state == STATE_NAME) {
        std::vector<Entry> menu_items;
        for (auto& record : notifications.get_notifications()) {
          // Ownership moves out of the temporary list into a shared pointer, which the menu entry
          // holds and the chosen record later shares.
          std::shared_ptr<NotificationData> shared(std::move(record));
          menu_items.push_back(
              std::make_shared<MenuItem>(host::py_str(shared->name), Json::Value(), shared));
        }
        AddorEditDialog first("Following notifications has being already created", menu_items);
        Entry res = first.show();
        // Only a picked entry casts to MenuItem. For typed text the cast gives null, and the name
        // is taken from first.new_name.
        if (auto item = std::dynamic_pointer_cast<MenuItem>(res)) {
          notification = std::static_pointer_cast<NotificationData>(item->object);
          state.set_state(STATE_EDIT);
        } else {
          // The fresh identifier makes save() add an entry, whereas a picked record keeps its own
          // and overwrites.
          notification = notifications.new_notification();
          notification->name = first.new_name;
          state.set_state(STATE_TRIGGER);
        }
      } else if (state == STATE_EDIT) {
        ChooseDialog edit("Choose what you want to modify",
                          {std::make_shared<MenuItem>("set condition", "condition"),
                           std::make_shared<MenuItem>("set receivers", "receivers"),
                           std::make_shared<MenuItem>("save changes", "save")});
        auto choice = std::dynamic_pointer_cast<MenuItem>(edit.show());
        // The condition and receivers branches leave the state alone, so this menu returns after
        // each change.
        if (choice && *choice == "condition") {
          set_trigger(*notification);
          set_state_condition(*notification);
        } else if (choice && *choice == "receivers") {
          set_receivers(*notification);
        } else {
          state.set_state(STATE_SAVE);
        }
      } else if (state == STATE_TRIGGER) {
        set_trigger(*notification);
        state.set_state(STATE_STATE_CONDITION);
      } else if (state == STATE_STATE_CONDITION) {
        set_state_condition(*notification);
        state.set_state(STATE_RECEIVERS);
      } else if (state == STATE_RECEIVERS) {
        set_receivers(*notification);
        state.set_state(STATE_SAVE);
      } else if (state == STATE_SAVE) {
        notifications.save(*notification);
        console().print("New notification has being configured. New notification list:");
        int index = 0;
        for (const auto& record : notifications.get_notifications())
          console().print(format("{0}. {1}", {std::to_string(++index), record->str()}));
        return notification;
      }
    } catch (const DialogBack&) {
      // Called from within the handler, so whatever back() throws leaves run_wizard() and is not
      // caught here again.
      state.back();
    }
  }
}

void SensorTypeDialog::on_else(const std::string& str_) {
  if (str_.empty()) return;
  // The group stays in the dialog object; ret carries only its typed name.
  new_group = std::make_shared<alerttool::Group>(alerttool::Groups().new_group(str_));
  ret = str_;
  stop();
}

}  // namespace alertwizard
