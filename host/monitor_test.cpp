#include "monitor.h"

#include <gtest/gtest.h>

#include "events.h"
#include "logging.h"

namespace {

TEST(Monitor, StartsBothQueuesWithConsumersAndStopsCleanly) {
  auto mem = std::make_shared<host::log::MemoryHandler>();
  host::log::get_logger("msgqueue").set_level(host::log::INFO);
  host::log::get_logger("msgqueue").add_handler(mem);
  host::Monitor m;
  m.start();
  EXPECT_EQ(mem->count("'events': creating message queue..."), 1u);
  EXPECT_EQ(mem->count("'actions': creating message queue..."), 1u);
  ASSERT_EQ(m.serviceman().queue_event, &m.queue_event());
  ASSERT_EQ(m.serviceman().queue_action, &m.queue_action());

  // Events go through the event consumer, actions through the action consumer.
  int owner = 0;
  std::thread::id event_thread, action_thread;
  m.serviceman().subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "e", [&](sentrel::Message&) {
    event_thread = std::this_thread::get_id();
    return Json::Value();
  }));
  m.queue_action().subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "a", [&](sentrel::Message&) {
    action_thread = std::this_thread::get_id();
    return Json::Value();
  }));
  m.queue_event().put_waitable(std::make_shared<sentrel::EventTest>());
  m.queue_action().put_waitable(std::make_shared<sentrel::EventTest>());
  EXPECT_NE(event_thread, std::thread::id());
  EXPECT_NE(action_thread, std::thread::id());
  EXPECT_NE(event_thread, action_thread);
  EXPECT_NE(event_thread, std::this_thread::get_id());

  m.stop();
  m.stop();  // a second stop does nothing
  ASSERT_TRUE(sentrel::event_classes().find("EventSendTrap"));
}

}  // namespace
