/*
 * Runs a real monitor under a temporary root and checks that its event and action queues deliver
 * on separate threads. The fixture sets the path root and the CONFSTORE port before the test body
 * builds the monitor, and resets both afterwards. The test then puts one waitable event through
 * each queue and compares the threads the handlers ran on.
 */
#include "monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "events.h"
#include "logging.h"
#include "syspaths.h"

namespace {

// The monitor's fixed paths under a fresh folder, its JSON-RPC port a free one.
class IsolatedMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/monitor_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    syspaths::set_root(root_);
    // sin_port is left 0, so bind() picks a free port and getsockname() reads it back; the socket
    // is closed so that the monitor can bind that number.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    syspaths::set_port("CONFSTORE", ntohs(a.sin_port));
  }
  void TearDown() override {
    syspaths::set_root("");
    syspaths::set_port("CONFSTORE", 0);
    ::rmdir(root_.c_str());
  }
  std::string root_;
};

TEST_F(IsolatedMonitor, StartsBothQueuesWithConsumersAndStopsCleanly) {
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
  // A default thread id stands for no thread, so a handler that never ran fails the checks below.
  std::thread::id event_thread, action_thread;
  m.serviceman().subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "e", [&](sentrel::Message&) {
    event_thread = std::this_thread::get_id();
    return Json::Value();
  }));
  m.queue_action().subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "a", [&](sentrel::Message&) {
    action_thread = std::this_thread::get_id();
    return Json::Value();
  }));
  // The ids are read straight afterwards, so the test relies on put_waitable() returning only once
  // the handler has run.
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
