// The managers the notification service runs on, for its tests and its fuzz target: a
// temporary root for every fixed path, a configuration manager under it (no RPC server; it
// starts on an empty default copy), a sensor manager on an in-memory sensors tree with the
// event classes and the test sensor class "SensorTest" registered, the event and action
// queues (nothing drains them here) and the service manager that points at them all.
//
// Each member outlives those declared after it, which use it.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "sentrel/config_archive.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "sentrel/testing/sensorhub_testing.h"
#include "host/serviceman.h"

namespace services::testing {

struct AlertRig {
  // Registers the classes and makes the managers; call once, before any use of them.
  void build_managers() {
    sentrel::register_event_classes(event_reg);
    sentrel::testing::register_test_class(sensor_reg, "SensorTest");
    sentrel::make_dirs(root.path("/home/qx"));
    sentrel::write_config_archive(root.path("/home/qx/default_config.tar"), "{}");
    sentrel::ConfigStore::Options o;
    o.serve_rpc = false;
    store = std::make_shared<sentrel::ConfigStore>(nullptr, o);
    sentrel::SensorHub::Options ho;
    ho.port = 0;
    ho.sensor_modules = &sensor_reg;
    ho.event_modules = &event_reg;
    hub = std::make_unique<sentrel::SensorHub>(sensors_conf, qe, qa, ho);
    sm.confman = store.get();
    sm.sensman = hub.get();
    sm.queue_event = &qe;
    sm.queue_action = &qa;
  }

  static Json::Value empty_sensors_tree() {
    Json::Value tree(Json::objectValue);
    tree["sensors"] = Json::Value(Json::objectValue);
    return tree;
  }

  sentrel::EventRegistry event_reg;
  host::SensorRegistry sensor_reg;
  sentrel::testutil::TempRoot root;
  std::shared_ptr<sentrel::ConfigStore> store;
  sentrel::testing::MemoryConfig sensors_conf{empty_sensors_tree()};
  sentrel::MessageQueue qe{"events"};
  sentrel::MessageQueue qa{"actions"};
  std::unique_ptr<sentrel::SensorHub> hub;
  host::ServiceManager sm;
};

}  // namespace services::testing
