// The trigger and condition dialogue: one condition record asked question by question,
// with AND/OR chains asked one level deeper (they nest to the right).
#include <algorithm>

#include "scripts/stuff/console.h"
#include "scripts/stuff/notification_wizard.h"
#include "base/pyvalue.h"
#include "scripts/stuff/wizard_state.h"

namespace alertwizard {

using namespace alerttool;

namespace {

// The dialogue's states. Two of them, STATE_SENSOR_STATE and STATE_SENSOR_VALUE, serve a second
// purpose: they are the values behind the "State" and "Value" menu entries, so the answer held in
// attr_type is itself the step to go to once the compare function is known.
// STATE_SENSOR_FINAL_STATE asks nothing and only builds the record.
enum Step {
  STATE_SENSOR,
  STATE_ATTR_TYPE,
  STATE_COMPARE_FUNC,
  STATE_SENSOR_STATE,
  STATE_SYSTEM_EVENT,
  STATE_SENSOR_VALUE,
  STATE_SENSOR_FINAL_STATE,
  STATE_SAVE
};
enum SystemEvent { SUCCESS_AUTH, UNSUCCESS_AUTH, DYING_GASP, CNT_BOOT };
constexpr int SYSTEM_EVENT_ITEM = 1;

Entry item(const std::string& name, Json::Value value) {
  return std::make_shared<MenuItem>(name, std::move(value));
}

// The sensor entries, sorted by their text form (stable, by bytes).
std::vector<Entry> sensor_entries(SensorViews& sensors) {
  // Anything but a JSON object gives an empty list, and members that are not objects are skipped,
  // so a malformed answer yields fewer entries instead of a failed member lookup.
  const Json::Value views = sensors.get_all_sensors_views();
  std::vector<std::shared_ptr<SensorMenuItem>> items;
  if (views.isObject()) {
    for (const std::string& id : views.getMemberNames()) {
      const Json::Value& view = views[id];
      if (!view.isObject()) continue;
      items.push_back(std::make_shared<SensorMenuItem>(host::py_str(view.get("name", "")),
                                                       host::py_str(view.get("alias", ""))));
    }
  }
  // The text form is "alias - name", so the alias decides the order first. Comparison is by bytes,
  // not by number: alias "S10" comes before "S2".
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a->str() < b->str(); });
  return std::vector<Entry>(items.begin(), items.end());
}

}  // namespace

// Runs one level of the dialogue as a state machine: each pass of the loop handles one step and
// sets the next. The answers live outside the loop, so they survive from step to step and are
// overwritten when a step is asked again after going back. The return statements are all in
// STATE_SAVE, which is reached only after a record has been built. condition_type_str is used for
// menu titles alone.
Condition NotificationWizard::prompt_condition(const std::string& condition_type_str,
                                               bool is_trigger) {
  WizardState state(STATE_SENSOR);
  std::shared_ptr<SensorMenuItem> sensor;
  int attr_type = STATE_SENSOR_STATE;
  std::string compare_func;
  Json::Value sensor_attr;
  Condition condition;
  for (;;) {
    try {
      if (state == STATE_SENSOR) {
        std::vector<Entry> entries = sensor_entries(*sensors);
        // Added after the sort so that it stays last, and only for triggers: a state condition
        // cannot be built from an event here.
        if (is_trigger) entries.push_back(item("System event", SYSTEM_EVENT_ITEM));
        ChooseDialog menu(format("Choose notification's {0} sensor", {condition_type_str}), entries);
        Entry chosen = menu.show();
        // The entry's type tells the two kinds apart: sensors are SensorMenuItem objects, while
        // item() makes a plain MenuItem, for which the cast gives null.
        auto sensor_item = std::dynamic_pointer_cast<SensorMenuItem>(chosen);
        if (!sensor_item) {
          state.set_state(STATE_SYSTEM_EVENT);
        } else {
          sensor = sensor_item;
          if (sensor->is_controller()) {
            // The controller is compared by state only, so the attribute question is skipped. The
            // assignment is still needed: after going back from a sensor compared by value,
            // attr_type would hold STATE_SENSOR_VALUE and lead the controller to the number
            // prompt.
            attr_type = STATE_SENSOR_STATE;
            state.set_state(STATE_COMPARE_FUNC);
          } else {
            state.set_state(STATE_ATTR_TYPE);
          }
        }
      } else if (state == STATE_SYSTEM_EVENT) {
        ChooseDialog menu(format("Choose notification's {0} system event", {condition_type_str}),
                          {item("Successful authorization", SUCCESS_AUTH),
                           item("Unsuccessful authorization", UNSUCCESS_AUTH),
                           item("Dying Gasp", DYING_GASP), item("Controller boot", CNT_BOOT)});
        auto chosen = menu.show_as<MenuItem>();
        if (*chosen == SUCCESS_AUTH) {
          condition = std::make_shared<AuthEventTrigger>(true);
        } else if (*chosen == UNSUCCESS_AUTH) {
          condition = std::make_shared<AuthEventTrigger>(false);
        } else if (*chosen == CNT_BOOT) {
          condition = std::make_shared<BootEventTrigger>();
        } else {
          // Dying Gasp has no record class of its own and is expressed through two sensor states.
          // It is stored as ["and", ["sensor_state", "ACP", "norm", "!="], ["sensor_state", "BAT",
          // "almaj", "=="]], so a reader sees an ordinary composite.
          condition = std::make_shared<AndConditionData>(std::vector<Condition>{
              std::make_shared<SensorStateConditionData>("ACP", "norm", "!="),
              std::make_shared<SensorStateConditionData>("BAT", "almaj", "==")});
        }
        state.set_state(STATE_SAVE);
      } else if (state == STATE_ATTR_TYPE) {
        ChooseDialog menu(format("Choose {0} sensor attribute type", {condition_type_str}),
                          {item("State", STATE_SENSOR_STATE), item("Value", STATE_SENSOR_VALUE)});
        attr_type = menu.show_as<MenuItem>()->value.asInt();
        state.set_state(STATE_COMPARE_FUNC);
      } else if (state == STATE_COMPARE_FUNC) {
        std::vector<Entry> funcs = {std::make_shared<TextEntry>("=="),
                                    std::make_shared<TextEntry>("!=")};
        // Ordering comparisons are offered for numeric values only; states have names or codes and
        // can just be equal or different.
        if (attr_type == STATE_SENSOR_VALUE)
          for (const char* f : {"<", "<=", ">=", ">"}) funcs.push_back(std::make_shared<TextEntry>(f));
        compare_func = ChooseDialog("Choose compare function", funcs).show()->str();
        // attr_type is a Step, so this goes straight to the state menu or to the number prompt.
        state.set_state(attr_type);
      } else if (state == STATE_SENSOR_STATE) {
        std::vector<Entry> states;
        // Controller states are held as the texts "0", "1" and "2", not as numbers, because
        // ControllerValueConditionData names them by text.
        if (sensor->is_controller()) {
          states = {item("off-guard", "0"), item("on-guard", "1"), item("alarm", "2")};
        } else {
          states = {item("NORM", "norm"), item("ALMIN", "almin"), item("ALMAJ", "almaj"),
                    item("OFFLINE", "offline")};
        }
        // "Any" is held as null, which the records show as "Any". It is offered with "==" only,
        // since "!=" would exclude every state.
        if (compare_func == "==") states.push_back(item("Any", Json::Value()));
        sensor_attr =
            ChooseDialog(format("Choose {0} sensor's state", {condition_type_str}), states)
                .show_as<MenuItem>()
                ->value;
        state.set_state(STATE_SENSOR_FINAL_STATE, false);
      } else if (state == STATE_SENSOR_VALUE) {
        // The number is turned into text before it is held, so serialize() writes a JSON string
        // here, not a JSON number.
        sensor_attr = host::py_str(Json::Value(PromptFloatDialog("Enter sensor value").show()));
        state.set_state(STATE_SENSOR_FINAL_STATE, false);
      } else if (state == STATE_SENSOR_FINAL_STATE) {
        // The controller test comes first because the controller's record takes no alias; its
        // constructor sets "CNT" itself. The record classes take the value before the compare
        // function.
        if (attr_type == STATE_SENSOR_STATE && sensor->is_controller())
          condition = std::make_shared<ControllerValueConditionData>(sensor_attr, compare_func);
        else if (attr_type == STATE_SENSOR_STATE)
          condition = std::make_shared<SensorStateConditionData>(sensor->alias(), sensor_attr,
                                                                 compare_func);
        else
          condition = std::make_shared<SensorValueConditionData>(sensor->alias(), sensor_attr,
                                                                 compare_func);
        state.set_state(STATE_SAVE);
      } else if (state == STATE_SAVE) {
        ChooseDialog menu("Would you like to add additional conditions",
                          {item("AND - condition", "and"), item("OR - condition", "or"),
                           item("No additional conditions", Json::Value())});
        auto chosen = menu.show_as<MenuItem>();
        // The null entry, "No additional conditions", is the end of the chain: the innermost level
        // returns its plain condition and the levels above wrap it.
        if (chosen->value.isNull()) return condition;
        const bool is_and = *chosen == "and";
        Condition further;
        // This inner try keeps a step back out of the nested question from reaching the handler
        // below, which would also move this level back from its own menu.
        try {
          further = prompt_condition(is_and ? "AND" : "OR", is_trigger);
        } catch (const DialogBack&) {
          continue;  // the further-conditions menu again, this level's condition unchanged
        }
        // The further condition already contains the rest of the chain, so grouping follows the
        // order of entry: A, then AND B, then OR C gives and(A, or(B, C)), shown as "( A and ( B
        // or C ) )".
        if (is_and) return std::make_shared<AndConditionData>(std::vector<Condition>{condition, further});
        return std::make_shared<OrConditionData>(std::vector<Condition>{condition, further});
      }
    } catch (const DialogBack&) {
      // Going back from a question at this level lands here and the loop asks the step that back()
      // selects. An exception leaving back() itself is outside the try block and ends this call,
      // which is how a nested level can hand DialogBack to its caller.
      state.back();
    }
  }
}

}  // namespace alertwizard
