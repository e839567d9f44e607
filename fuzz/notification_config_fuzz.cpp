// One stored notification entry (JSON text) through both of its readers:
//  - the notification service's builder (services/notification_parser.h) on a real sensor
//    manager holding one controller sensor "CNT"; an entry that builds has its triggers
//    unregistered again at once;
//  - the operator tools' reader (scripts/stuff/notification_parser.h), then serialize() of
//    the record it read. What serialize() writes must read back to a record that writes the
//    same entry again: the tools store exactly that text.
// Both may refuse an entry only with the errors their headers name (std::runtime_error or
// std::logic_error kinds); anything else, jsoncpp's own type errors included, escapes and
// counts as a crash.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "config_archive.h"
#include "confstore.h"
#include "events.h"
#include "fuzz_support.h"
#include "msgqueue.h"
#include "../services/notification_parser.h"
#include "notification_service.h"
#include "sensorhub_testing.h"
#include "../scripts/stuff/notification_parser.h"

namespace {

struct Service {
  Service() {
    const std::string root = fuzzing::temp_root("notification_config");
    sentrel::register_event_classes(event_reg);
    sentrel::testing::register_test_class(sensor_reg, "SensorTest");
    sentrel::make_dirs(root + "/home/qx");
    sentrel::write_config_archive(root + "/home/qx/default_config.tar", "{}");
    sentrel::ConfigStore::Options o;
    o.serve_rpc = false;
    store = std::make_shared<sentrel::ConfigStore>(nullptr, o);
    sentrel::SensorHub::Options ho;
    ho.port = 0;
    ho.sensor_modules = &sensor_reg;
    ho.event_modules = &event_reg;
    hub = std::make_unique<sentrel::SensorHub>(sensors_conf, qe, qa, ho);
    const Json::Value cnt = sentrel::testing::record("SensorTest", "CNT");
    sensors_conf.write_config({"sensors", "cnt"}, cnt);
    if (!hub->load_sensor("cnt", cnt)) std::abort();
    hub->put_value_pair("cnt", sentrel::ValuePair("armed", "norm"), true);
    sm.confman = store.get();
    sm.sensman = hub.get();
    sm.queue_event = &qe;
    sm.queue_action = &qa;
    service = std::make_shared<services::ServiceNotification>(sm);
  }

  sentrel::EventRegistry event_reg;
  host::SensorRegistry sensor_reg;
  std::shared_ptr<sentrel::ConfigStore> store;
  sentrel::testing::MemoryConfig sensors_conf{Json::Value(Json::objectValue)};
  sentrel::MessageQueue qe{"events"};
  sentrel::MessageQueue qa{"actions"};
  std::unique_ptr<sentrel::SensorHub> hub;
  host::ServiceManager sm;
  std::shared_ptr<services::ServiceNotification> service;
};

void build_in_service(Service& s, const Json::Value& entry) {
  try {
    services::NotificationPtr n = services::NotificationConfParser(*s.service, "n1", entry).parse();
    n->unregister_triggers();
  } catch (const std::runtime_error&) {
  } catch (const std::logic_error&) {
  }
}

void read_in_tools(const Json::Value& entry) {
  Json::Value written;
  try {
    written = alerttool::NotificationConfParser("n1", entry).parse()->serialize();
  } catch (const std::runtime_error&) {
    return;
  }
  std::unique_ptr<alerttool::NotificationData> again;
  try {
    again = alerttool::NotificationConfParser("n1", written).parse();
  } catch (const std::runtime_error&) {
    std::abort();  // the tools refuse what they wrote themselves
  }
  if (again->serialize() != written) std::abort();
  again->format_conditions();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value entry;
  const char* text = reinterpret_cast<const char*>(data);
  if (!reader->parse(text, text + size, &entry, nullptr)) return 0;
  build_in_service(*service, entry);
  read_in_tools(entry);
  return 0;
}
