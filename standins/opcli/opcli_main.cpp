// opcli: a stand-in for the operator's command-line program, with the host's own commands
// over the notification tools. It reaches the monitor's configuration manager and sensor
// manager on 127.0.0.1 (CTL_PORT_CONFSTORE, CTL_PORT_SENSORHUB).
//
//   opcli list                 the user-defined notifications, "{n}. {text}"
//   opcli groups               the user-defined contact groups, "{n}. {text}"
//   opcli delete NAME          delete the user-defined notifications named NAME
//   opcli delete-group NAME    delete the user-defined contact groups named NAME
//   opcli buzzer               print the buzzer alarm time
//   opcli buzzer VALUE         set it (VALUE as the JSON value it spells, else as text)
//   opcli wizard               the notification wizard on this console
//   opcli group                the contact-groups dialogue; the changed group is saved
//
// Texts from the configuration are printed with their control characters escaped
// (scripts/stuff/shown.h).
//
// Exit status: 0 done; 1 the buzzer value was refused, or a dialogue was aborted
// ("Master aborted!" on standard output) or left backwards from its first question; 2 any
// other failure (its text on standard error).
#include <json/json.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "scripts/stuff/console.h"
#include "scripts/stuff/groups.h"
#include "scripts/stuff/groups_dialog.h"
#include "scripts/stuff/notification_wizard.h"
#include "scripts/stuff/notifications.h"
#include "scripts/stuff/shown.h"
#include "base/pyvalue.h"
#include "standins/opcli/sensor_views.h"

namespace {

int usage() {
  std::cerr << "usage: opcli list | groups | delete NAME | delete-group NAME | buzzer [VALUE]"
               " | wizard | group\n";
  return 2;
}

// "2.7" is the number 2.7, "-1" the number -1, "abc" the text "abc".
Json::Value value_of(const std::string& word) {
  Json::CharReaderBuilder rb;
  rb["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  Json::Value v;
  std::string errors;
  if (reader->parse(word.data(), word.data() + word.size(), &v, &errors)) return v;
  return Json::Value(word);
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "list" && argc == 2) {
    alerttool::Notifications store;
    int n = 0;
    for (const auto& record : store.get_notifications())
      std::cout << ++n << ". " << record->str() << "\n";
    return 0;
  }
  if (cmd == "groups" && argc == 2) {
    alerttool::Groups store;
    int n = 0;
    for (const auto& group : store.get_groups()) std::cout << ++n << ". " << group.str() << "\n";
    return 0;
  }
  if (cmd == "delete" && argc == 3) {
    alerttool::Notifications().delete_(Json::Value(argv[2]));
    return 0;
  }
  if (cmd == "delete-group" && argc == 3) {
    alerttool::Groups().delete_(Json::Value(argv[2]));
    return 0;
  }
  if (cmd == "buzzer" && argc == 2) {
    std::cout << alerttool::shown(alerttool::BuzzerTimeout().alarm_time()) << "\n";
    return 0;
  }
  if (cmd == "buzzer" && argc == 3) {
    try {
      alerttool::BuzzerTimeout().set_alarm_time(value_of(argv[2]));
    } catch (const host::ValueError& e) {
      std::cerr << "opcli: buzzer value refused: " << e.what() << "\n";
      return 1;
    } catch (const alerttool::BuzzerValueError&) {
      std::cerr << "opcli: buzzer value refused: below 0\n";
      return 1;
    }
    return 0;
  }
  if ((cmd == "wizard" || cmd == "group") && argc == 2) {
    try {
      if (cmd == "wizard") {
        alertwizard::NotificationWizard(std::make_shared<opcli::RpcSensorViews>()).run_wizard();
      } else {
        std::vector<std::shared_ptr<alerttool::Group>> groups;
        alerttool::Groups store;
        for (alerttool::Group& g : store.get_groups())
          groups.push_back(std::make_shared<alerttool::Group>(std::move(g)));
        std::shared_ptr<alerttool::Group> changed =
            alertwizard::GroupsDialog("Contact groups", groups).show();
        if (changed) store.save(*changed);
      }
    } catch (const alertwizard::DialogAbort& e) {
      alertwizard::console().print(e.what());
      return 1;
    } catch (const alertwizard::DialogBack&) {
      return 1;
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // Tests fix the moment the test SMS names.
  if (const char* now = std::getenv("CTL_OPCLI_NOW")) {
    const std::time_t fixed = static_cast<std::time_t>(std::strtoll(now, nullptr, 10));
    alertwizard::AddContactSMS::clock = [fixed] { return fixed; };
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "opcli: " << alerttool::shown(e.what()) << "\n";
    return 2;
  }
}
