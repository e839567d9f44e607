/*
 * Checks the forwarder with a real event queue and real loggers. Records logged by a test go
 * through the forwarder's thread to the queue, and the test thread dispatches them into the sink.
 * Since the handler runs inside consume(), the sink needs no lock.
 */
#include "host/log_record_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "sentrel/events.h"
#include "sentrel/msgqueue.h"

namespace host {
namespace {

// Collects the EventLogRecords the consumer dispatches; the test is its consumer.
struct Sink {
  std::vector<log::Record> records;
  std::vector<std::string> senders;
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.subscribe("\\w+", "EventLogRecord",
                    sentrel::make_handler(&sink, "sink", [this](sentrel::Message& m) {
                      auto& e = dynamic_cast<sentrel::EventLogRecord&>(m);
                      sink.records.push_back(e.record);
                      sink.senders.push_back(e.sender().source_name());
                      return Json::Value();
                    }));
    forwarder = std::make_shared<LogRecordForwarder>(queue,
                                                     std::vector<std::string>{"historysvc"});
    forwarder->start();
    log::get_logger("fwdtest").add_handler(forwarder);
    // Keeps test records away from handlers on the root logger.
    log::get_logger("fwdtest").set_propagate(false);
    log::get_logger("historysvc").add_handler(forwarder);
    log::get_logger("historysvc").set_propagate(false);
  }
  // The loggers outlive the fixture, so the handlers are removed first; otherwise a later test
  // would still log into this forwarder.
  void TearDown() override {
    log::get_logger("fwdtest").remove_handler(forwarder);
    log::get_logger("historysvc").remove_handler(forwarder);
    forwarder->stop();
  }
  // Dispatches until `n` records arrived or two seconds passed.
  void drain(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sink.records.size() < n && std::chrono::steady_clock::now() < until) {
      // Polled, because the forwarder's thread may not have put the record on the queue yet.
      queue.consume(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Declared before the forwarder, which keeps a reference to it, and so destroyed after it.
  sentrel::MessageQueue queue{"events"};
  Sink sink;
  std::shared_ptr<LogRecordForwarder> forwarder;
};

TEST_F(ForwarderTest, WarningsAndAboveBecomeSenderlessEvents) {
  log::Logger& l = log::get_logger("fwdtest");
  l.set_level(log::DEBUG);
  l.info("not this");
  l.warning("disk almost full");
  try {
    throw std::runtime_error("Cannot allocate memory");
  } catch (const std::exception& e) {
    l.exception("read failed", e);
  }
  drain(2);
  // drain() returns at the second record. The extra wait and dispatch give a wrongly forwarded
  // info record time to appear as a third.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.consume(false);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].msg, "disk almost full");
  EXPECT_EQ(sink.records[0].levelno, log::WARNING);
  EXPECT_EQ(sink.records[1].levelno, log::ERROR);
  EXPECT_NE(sink.records[1].exc_text.find("Cannot allocate memory"), std::string::npos);
  EXPECT_EQ(sink.senders[0], "NoneType");
}

TEST_F(ForwarderTest, ExcludedLoggersAndTheirChildrenAreNotForwarded) {
  log::get_logger("historysvc").error("own error");
  // This logger has no handler of its own here; its record can reach the forwarder through the
  // parent "historysvc".
  log::get_logger("historysvc.archive").error("child error");
  log::get_logger("fwdtest").error("other error");
  drain(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.consume(false);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].msg, "other error");
}

TEST_F(ForwarderTest, StoppedForwarderTakesNothing) {
  // TearDown() calls stop() again, so this test also covers a repeated stop.
  forwarder->stop();
  log::get_logger("fwdtest").error("after stop");
  queue.consume(false);
  EXPECT_TRUE(sink.records.empty());
  // A record refused after stop() is not counted, as the count covers a full buffer alone.
  EXPECT_EQ(forwarder->dropped(), 0u);
}

}  // namespace
}  // namespace host
