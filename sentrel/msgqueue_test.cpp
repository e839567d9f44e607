/*
 * Drives MessageQueue through its public calls and checks what handlers saw, what was returned and
 * which lines reached the "msgqueue" logger. The fixture collects log records in memory and
 * message tags in `seen`, which handlers on other threads may fill. Many tests call consume() or
 * wait() on the test thread, which makes that thread the consumer: from then on put_waitable()
 * there dispatches nested instead of blocking. Where blocking is the point, the consumer or the
 * waiter gets a thread of its own. A looping consumer is stopped in a fixed order: clear
 * `running`, set the queue's event, join.
 */
#include "sentrel/msgqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using sentrel::Handler;
using sentrel::Message;
using sentrel::MessagePtr;
using sentrel::MessageQueue;
using sentrel::Named;
using sentrel::Sender;
using ::testing::ElementsAre;

namespace {

// The class name is data here, because subscriptions select messages by class_name(): one C++ type
// can stand for any event. The tag identifies a single message in the recorded order.
class TestMsg : public Message {
 public:
  // In the initialiser list `tag(std::move(tag))` moves the parameter into the member of the same
  // name.
  TestMsg(std::string cls, Sender s, std::string tag = "")
      : Message(std::move(s)), cls_(std::move(cls)), tag(std::move(tag)) {}
  std::string class_name() const override { return cls_; }
  std::string cls_;
  std::string tag;
};

// A default Sender has the source name "NoneType", which `\w+` matches, so a test that does not
// care about the source can leave it out and still get its message delivered.
MessagePtr msg(const std::string& tag, const std::string& cls = "EventTest", Sender s = Sender()) {
  return std::make_shared<TestMsg>(cls, std::move(s), tag);
}

// A Sender built from an object takes its source name from class_name(), so the source of such a
// message is "ConfigStore".
class ConfigStoreLike : public Named {
 public:
  std::string class_name() const override { return "ConfigStore"; }
};

// Breaks the message contract: it has no completion signal.
class BrokenMsg : public Message {
 public:
  BrokenMsg() : Message(Sender()) {}
  // Using the ordinary event name lets the message reach normal subscriptions: its handlers run
  // first, and the failure comes when the queue asks for the completion signal.
  std::string class_name() const override { return "EventTest"; }
  host::ManualResetEvent& waitable_event() override { throw std::logic_error("no waitable_event"); }
};

class MessageQueueTest : public ::testing::Test {
 protected:
  // The logger is shared by all tests in the process and some of them change its level, so the
  // level is set again before each test. DEBUG is needed because many tests compare debug lines.
  void SetUp() override {
    logger.set_level(host::log::DEBUG);
    logger.add_handler(log);
  }
  // Without this, the shared logger would keep the handler and go on filling it during later
  // tests.
  void TearDown() override { logger.remove_handler(log); }

  // A handler that records the tag of each message it gets.
  Handler recorder(const void* owner, const std::string& name) {
    // The lambda captures the fixture, so it must not run after the test has ended. Its result is
    // the handler's own name, which lets a test tell from a result list who answered.
    return sentrel::make_handler(owner, name, [this, name](Message& m) {
      std::lock_guard<std::mutex> g(mu);
      // A message that is not a TestMsg is recorded as an empty tag instead of crashing on a null
      // pointer; the poison message test relies on this.
      auto* t = dynamic_cast<TestMsg*>(&m);
      seen.push_back(t ? t->tag : "");
      return Json::Value(name);
    });
  }
  // A, B, C, D at priorities 100, 0, 100, 10; they come out B, D, A, C.
  void subscribe_and_put_abcd(MessageQueue& q) {
    q.subscribe("\\w+", "EventTest", recorder(&owner, "rec"));
    q.put(msg("A"), 100);
    q.put(msg("B"), 0);
    q.put(msg("C"), 100);
    q.put(msg("D"), 10);
  }
  // Copies under the lock, since a handler on a consumer thread may be appending at the same
  // moment.
  std::vector<std::string> seen_copy() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }

  host::log::Logger& logger = host::log::get_logger("msgqueue");
  std::shared_ptr<host::log::MemoryHandler> log = std::make_shared<host::log::MemoryHandler>();
  std::mutex mu;
  std::vector<std::string> seen;
  // Its address alone matters: handlers are equal when owner and name are equal, so `&owner`
  // serves as the identity of a subscriber.
  int owner = 0;
};

TEST_F(MessageQueueTest, NewQueueIsEmptyAndLogsItsCreation) {
  MessageQueue q("events");
  EXPECT_TRUE(q.message_counts().empty());
  EXPECT_TRUE(q.subscribers().empty());
  EXPECT_FALSE(q.event().is_set());
  EXPECT_FALSE(q.has_process_thread());
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].levelno, host::log::INFO);
  EXPECT_EQ(log->records()[0].msg, "'events': creating message queue...");
}

TEST_F(MessageQueueTest, PutFilesByPriorityAndSetsTheWakeUpEvent) {
  MessageQueue q("q");
  q.put(msg("a"));
  q.put(msg("b"), 0);
  q.put(msg("c"), 100);
  // "a" takes the default priority 100 and so shares a list with "c", which gives one message at 0
  // and two at 100.
  EXPECT_EQ(q.message_counts(), (std::map<int, size_t>{{0, 1}, {100, 2}}));
  EXPECT_TRUE(q.event().is_set());
  EXPECT_EQ(log->count("'q': put element with priority 0"), 1u);
  EXPECT_EQ(log->count("'q': putting element done."), 3u);
}

TEST_F(MessageQueueTest, WaitDispatchesInPriorityOrderOnePerCall) {
  MessageQueue q("q");
  subscribe_and_put_abcd(q);
  for (int i = 1; i <= 4; ++i) {
    q.wait();
    // The count must be exactly i after call i: a wait() that drained the whole queue would show 4
    // in the first round.
    EXPECT_EQ(seen_copy().size(), static_cast<size_t>(i));
  }
  EXPECT_THAT(seen_copy(), ElementsAre("B", "D", "A", "C"));
  // Taking the last message clears the event. If it stayed set, the fifth wait() below would
  // return at once instead of blocking.
  EXPECT_FALSE(q.event().is_set());
  // The lists stay, empty.
  EXPECT_EQ(q.message_counts(), (std::map<int, size_t>{{0, 0}, {10, 0}, {100, 0}}));
  auto t0 = std::chrono::steady_clock::now();
  q.wait();
  // wait() gives up after about one second; the limit of 900 ms leaves some room for timer
  // inaccuracy while still ruling out an immediate return.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(seen_copy().size(), 4u);
}

TEST_F(MessageQueueTest, ConsumeAllDrainsInOrderAndEmptyConsumeClearsTheEvent) {
  MessageQueue q("q");
  // Even with nothing to take, consume() records the calling thread as the consumer, which is what
  // put_waitable() later compares against.
  q.consume();
  EXPECT_TRUE(q.has_process_thread());
  EXPECT_EQ(q.process_thread(), std::this_thread::get_id());
  subscribe_and_put_abcd(q);
  q.consume(false);
  EXPECT_THAT(seen_copy(), ElementsAre("B", "D", "A", "C"));
  EXPECT_FALSE(q.event().is_set());
  // The total still includes the message about to be taken. Once B and D are gone, A is logged
  // with 2 (A and C) and C with 1.
  EXPECT_EQ(log->count("'q': processing message with priority 100, 2 total"), 1u);
  EXPECT_EQ(log->count("'q': processing message with priority 100, 1 total"), 1u);
}

TEST_F(MessageQueueTest, WaitReturnsAtOnceWhenAnotherThreadPuts) {
  MessageQueue q("q");
  q.subscribe("\\w+", "EventTest", recorder(&owner, "rec"));
  std::thread producer([&] {
    // The pause makes it likely that wait() is already blocking when the message arrives. The test
    // passes in the other order too, because put() leaves the event set for a wait() that starts
    // later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.put(msg("x"));
  });
  q.wait();
  producer.join();
  EXPECT_THAT(seen_copy(), ElementsAre("x"));
}

TEST_F(MessageQueueTest, SourcePatternsMatchFromTheStartOfTheSourceName) {
  struct Case {
    std::string pattern;
    Sender sender;
    bool delivered;
  };
  auto store = std::make_shared<ConfigStoreLike>();
  // A match must begin at the first character but need not reach the last. "Config" therefore
  // takes "ConfigStore", and "ConfigStore" takes "ConfigStoreExtended", while "Store" misses
  // "ConfigStore" because it would begin at the seventh character. A pattern that must cover the
  // whole name needs its own end anchor.
  std::vector<Case> cases = {
      {"Config", Sender(store), true},
      {"Store", Sender(store), false},
      {"ConfigStore", Sender(store), true},
      {"ConfigStore", Sender("ConfigStoreExtended"), true},
      {"SensorHub", Sender(store), false},
      {"\\w+", Sender(), true},                 // "NoneType"
      {"NoneType", Sender(), true},
      {"\\w+", Sender("ServiceEmail"), true},
      {"ServiceEmail", Sender("ServiceEmail"), true},
      {"\\w+", Sender("-dash"), false},
      {"Sensor\\Z", Sender("SensorW1"), false},  // Python's end anchor
      {"SensorW1\\Z", Sender("SensorW1"), true},
  };
  for (const Case& c : cases) {
    // A new queue for each case keeps the earlier patterns from matching as well and raising the
    // count.
    MessageQueue q("q");
    int calls = 0;
    q.subscribe(c.pattern, "EventTest", sentrel::make_handler(&owner, "h", [&](Message&) {
                  ++calls;
                  return Json::Value();
                }));
    q.put(msg("m", "EventTest", c.sender));
    q.consume();
    EXPECT_EQ(calls, c.delivered ? 1 : 0) << c.pattern << " vs " << c.sender.source_name();
  }
}

// Whether a pattern matches a source is remembered between messages; the answers must
// follow every change of the subscriptions and never leak from one source to another.
TEST_F(MessageQueueTest, RememberedMatchesFollowSubscriptionChanges) {
  MessageQueue q("q");
  std::vector<std::string> calls;
  // Builds a new handler object on each call. The later unsubscribe still finds the stored one,
  // since owner and name are the same.
  auto handler = [&](const std::string& name) {
    return sentrel::make_handler(&owner, name, [&calls, name](Message& m) {
      calls.push_back(name + ":" + m.sender().source_name());
      return Json::Value();
    });
  };
  // Sends one message from the given source and returns the calls it caused as "handler:source".
  // Clearing first keeps the calls of the previous dispatch out of the answer.
  auto dispatch = [&](const char* source) {
    calls.clear();
    q.put(msg("m", "EventTest", Sender(source)));
    q.consume();
    return calls;
  };
  using V = std::vector<std::string>;
  q.subscribe("Sensor", "EventTest", handler("s"));
  EXPECT_EQ(dispatch("SensorW1"), V({"s:SensorW1"}));
  EXPECT_EQ(dispatch("Other"), V());
  // The source "Other" has just been answered with no match. The new pattern also sorts before
  // "Sensor", so a remembered row for the old subscriptions would be too short and its first cell
  // would belong to a different pattern.
  q.subscribe("Other", "EventTest", handler("o"));
  EXPECT_EQ(dispatch("Other"), V({"o:Other"}));
  EXPECT_EQ(dispatch("SensorW1"), V({"s:SensorW1"}));
  q.subscribe("\\w+", "EventTest", handler("any"));
  // Patterns are walked in the order of the map, not of subscription: "Sensor" comes before `\w+`
  // because 'S' sorts before the backslash.
  EXPECT_EQ(dispatch("SensorW1"), V({"s:SensorW1", "any:SensorW1"}));
  q.unsubscribe("Sensor", "EventTest", handler("s"));
  EXPECT_EQ(dispatch("SensorW1"), V({"any:SensorW1"}));
  q.unsubscribe("\\w+", "EventTest", handler("any"));
  // The patterns "Sensor" and `\w+` are still in the map with empty lists, so they may match the
  // source, but there is nobody left to call.
  EXPECT_EQ(dispatch("SensorW1"), V());
  q.subscribe("Sensor", "EventTest", handler("s"));
  EXPECT_EQ(dispatch("SensorW1"), V({"s:SensorW1"}));
  // Many sources, more than are remembered at once: each still gets its own answer.
  for (int i = 0; i < 1100; ++i) {
    // Even numbers give names such as "Other0", answered by "o", and odd ones such as "Sensor1",
    // answered by "s". Neighbouring sources thus need opposite answers, and a row mixed up between
    // them would show at once.
    const std::string source = (i % 2 ? "Sensor" : "Other") + std::to_string(i);
    ASSERT_EQ(dispatch(source.c_str()), V({(i % 2 ? "s:" : "o:") + source})) << source;
  }
  EXPECT_EQ(dispatch("SensorW1"), V({"s:SensorW1"}));
  EXPECT_EQ(dispatch("Other"), V({"o:Other"}));
}

// A pattern that fails is asked again for every message, never remembered as "no match".
TEST_F(MessageQueueTest, InvalidPatternFailsEveryMessage) {
  MessageQueue q("q");
  // The broken expression does not stop subscribe(); the error appears when a message is
  // dispatched and the pattern is tried.
  q.subscribe("(unclosed", "EventTest", recorder(&owner, "h"));
  for (int i = 0; i < 2; ++i) {
    q.put(msg("m"));
    q.consume();
  }
  EXPECT_EQ(log->count("'q': exception while search subscribers for message"), 2u);
}

TEST_F(MessageQueueTest, EventNameMustBeEqual) {
  MessageQueue q("q");
  int exact = 0, prefix = 0;
  // One event name is the beginning of the other. If event names were matched like source
  // patterns, from the start only, "EventConfigChange" would also receive "EventConfigChangeDone".
  q.subscribe("\\w+", "EventConfigChangeDone", sentrel::make_handler(&owner, "a", [&](Message&) {
                ++exact;
                return Json::Value();
              }));
  q.subscribe("\\w+", "EventConfigChange", sentrel::make_handler(&owner, "b", [&](Message&) {
                ++prefix;
                return Json::Value();
              }));
  q.put(msg("m", "EventConfigChangeDone"));
  q.consume();
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(prefix, 0);
}

TEST_F(MessageQueueTest, SubscribeKeepsOnePairAndHandlersCompareByOwnerAndName) {
  MessageQueue q("q");
  int other = 0;
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));   // same pair: ignored
  q.subscribe("\\w+", "EventBoot", recorder(&owner, "h"));   // second event name
  q.subscribe("\\w+", "EventTest", recorder(&other, "h"));   // same name, other owner
  q.subscribe("None", "EventTest", recorder(&owner, "h"));   // second pattern
  auto subs = q.subscribers();
  ASSERT_EQ(subs.size(), 2u);
  const auto& list = subs.at("\\w+");
  // Of the four calls with this pattern the repeated one is dropped. A different event name or a
  // different owner makes a new pair, so three remain, in subscription order.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].event, "EventTest");
  EXPECT_EQ(list[1].event, "EventBoot");
  EXPECT_EQ(list[2].handler.owner, &other);
  EXPECT_EQ(subs.at("None").size(), 1u);

  // Both patterns match "NoneType": the handler is called once per matching pair.
  auto m = msg("m");
  q.put(m);
  q.consume();
  // The pattern "None" contributes one call and `\w+` two, for `owner` and `other`. The EventBoot
  // pair takes no part in an EventTest message.
  EXPECT_EQ(seen_copy().size(), 3u);
  EXPECT_EQ(m->results().size(), 3u);
}

// Results of a plain put stay readable by whoever holds the message: in call order, with
// each handler's text and value, seen by a later handler during the dispatch, and intact
// after every handler is gone.
TEST_F(MessageQueueTest, ResultsOfAPlainPutAreKeptInCallOrder) {
  MessageQueue q("q");
  // Starts at a value the test cannot produce, so a handler that never ran is not mistaken for one
  // that saw the right count.
  size_t seen_by_last = 99;
  Handler first = sentrel::make_handler(&owner, "first.handler.with.a.long.text", [](Message&) {
    return Json::Value(7);
  });
  Handler nothing = sentrel::make_handler(&owner, "nothing", [](Message&) { return Json::Value(); });
  Handler last = sentrel::make_handler(&owner, "last", [&](Message& m) {
    seen_by_last = m.results().size();
    return Json::Value("end");
  });
  for (const Handler& h : {first, nothing, last}) q.subscribe("\\w+", "EventTest", h);
  auto m = msg("m");
  q.put(m);
  q.consume();
  // Removing the subscriptions replaces the list that held the handler texts. The results must
  // keep their texts alive on their own for the checks below to hold.
  for (const Handler& h : {first, nothing, last}) q.unsubscribe("\\w+", "EventTest", h);
  q.put(msg("after"));  // a dispatch on the new, empty subscriptions
  q.consume();

  // A result is added as soon as its handler returns, so the third handler sees two. The null
  // value returned by "nothing" counts as a result like any other.
  EXPECT_EQ(seen_by_last, 2u);
  const sentrel::Results& r = m->results();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], sentrel::Result("first.handler.with.a.long.text", Json::Value(7)));
  EXPECT_EQ(r[1], sentrel::Result("nothing", Json::Value()));
  EXPECT_EQ(r[2], sentrel::Result("last", Json::Value("end")));
  EXPECT_EQ(&m->results(), &r);  // the same list on every read
}

TEST_F(MessageQueueTest, UnsubscribeCases) {
  MessageQueue q("q");
  Handler h = recorder(&owner, "h");
  q.subscribe("\\w+", "EventTest", h);

  log->clear();
  q.unsubscribe("Never", "EventTest", h);  // unknown pattern: returns at once
  // The missing "unsubscribing done" line shows that an unknown pattern takes the early way out,
  // unlike a known pattern without the pair, further down.
  EXPECT_THAT(log->lines(), ElementsAre("DEBUG 'q': unsubscribing, wait for lock..."));
  q.put(msg("still usable"));              // the lock was released
  q.subscribe("Other", "EventTest", h);

  log->clear();
  q.unsubscribe("\\w+", "EventBoot", h);   // pair not there
  EXPECT_THAT(log->lines(), ElementsAre("DEBUG 'q': unsubscribing, wait for lock...",
                                        "DEBUG no such subscriber",
                                        "DEBUG 'q': unsubscribing done"));
  EXPECT_EQ(q.subscribers().at("\\w+").size(), 1u);

  q.unsubscribe("\\w+", "EventTest", h);   // the only pair: the pattern stays, empty
  auto subs = q.subscribers();
  ASSERT_EQ(subs.count("\\w+"), 1u);
  EXPECT_TRUE(subs.at("\\w+").empty());
}

TEST_F(MessageQueueTest, FailingHandlerDoesNotStopTheOthers) {
  MessageQueue q("q");
  q.subscribe("\\w+", "EventTest", recorder(&owner, "first"));
  q.subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "second", [](Message&) -> Json::Value {
                throw std::runtime_error("boom");
              }));
  q.subscribe("\\w+", "EventTest", recorder(&owner, "third"));
  // put_waitable() blocks the test thread, so another thread has to consume. One wait() would do
  // if the message were already queued; three allow for the consumer starting first and timing
  // out, at up to one second each.
  std::thread consumer([&] {
    for (int i = 0; i < 3; ++i) q.wait();
  });
  sentrel::Results results = q.put_waitable(msg("m"));
  consumer.join();
  // A handler that throws leaves no entry at all, not even a null one. Results are therefore
  // matched to handlers by their text, not by their position in the subscription list.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "first");
  EXPECT_EQ(results[1].first, "third");
  EXPECT_EQ(results[1].second, Json::Value("third"));
  auto recs = log->records();
  int errors = 0;
  for (const auto& r : recs)
    if (r.levelno == host::log::ERROR) {
      ++errors;
      EXPECT_EQ(r.msg, "'q': exception while process message for event EventTest");
      EXPECT_EQ(r.exc_text, "std::runtime_error: boom");
    }
  EXPECT_EQ(errors, 1);
}

TEST_F(MessageQueueTest, InvalidPatternCompletesTheMessageWithAnError) {
  MessageQueue q("q");
  q.subscribe("(unclosed", "EventTest", recorder(&owner, "h"));
  auto m = msg("m");
  q.put(m);
  q.consume();
  // The completion signal is set although no handler could be found. A thread blocked in
  // put_waitable() on such a message would otherwise wait forever.
  EXPECT_TRUE(m->waitable_event().is_set());
  EXPECT_EQ(q.message_counts().at(100), 0u);
  EXPECT_EQ(log->count("'q': exception while search subscribers for message"), 1u);
  EXPECT_EQ(log->count("'q': processing message from source NoneType done"), 1u);
}

TEST_F(MessageQueueTest, PoisonMessageIsDroppedOnceAndDoesNotBlockTheQueue) {
  MessageQueue q("q");
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));
  q.put(std::make_shared<BrokenMsg>());
  q.put(msg("after"));
  // Both messages have priority 100, so the broken one is taken first. Its handler runs, then
  // completing it throws; the exception must stay inside consume() and the message must still
  // leave the list.
  q.consume();
  EXPECT_EQ(log->count("'q': exception while process message consumption"), 1u);
  EXPECT_EQ(q.message_counts().at(100), 1u);  // the broken one is gone
  // The event has to stay set after the failure because "after" is still waiting; a cleared event
  // would leave the consumer asleep until its timeout.
  EXPECT_TRUE(q.event().is_set());
  q.consume();
  EXPECT_THAT(seen_copy(), ElementsAre("", "after"));  // the broken one reached its handler once
  EXPECT_EQ(log->count("'q': exception while process message consumption"), 1u);
  EXPECT_FALSE(q.event().is_set());
}

TEST_F(MessageQueueTest, NullMessageIsRefusedWithoutCrashOrBlock) {
  MessageQueue q("q");
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));
  q.put(nullptr);
  EXPECT_EQ(log->count("'q': exception while put element in message queue"), 1u);
  // The refusal comes before anything is filed: not even an empty list for priority 100 appears,
  // and the consumer is not woken.
  EXPECT_TRUE(q.message_counts().empty());
  EXPECT_FALSE(q.event().is_set());

  // Not the consumer thread: refused by put, nothing to wait for.
  EXPECT_TRUE(q.put_waitable(nullptr).empty());
  EXPECT_EQ(log->count("'q': exception while put element in message queue"), 2u);

  // On the consumer thread: the nested dispatch fails once and completes.
  q.consume();
  // The same call now takes another path, because the consume() above made this thread the
  // consumer. The null message goes straight to a dispatch, so the error logged is the one for the
  // subscriber search.
  EXPECT_TRUE(q.put_waitable(nullptr).empty());
  EXPECT_EQ(log->count("'q': exception while search subscribers for message"), 1u);

  // The queue goes on as before.
  q.put(msg("after"));
  q.consume();
  EXPECT_THAT(seen_copy(), ElementsAre("after"));
  EXPECT_TRUE(q.message_counts().count(100));
}

TEST_F(MessageQueueTest, PutWaitableFromAnotherThreadWaitsForEveryHandler) {
  MessageQueue q("q");
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) q.wait();
  });
  std::atomic<int> finished{0};
  q.subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "slow", [&](Message&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ++finished;
                return Json::Value(1);
              }));
  q.subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "fast", [&](Message&) {
                ++finished;
                return Json::Value();
              }));
  sentrel::Results r = q.put_waitable(msg("m"));
  // Reading 2 right after the return proves that the call waited for both handlers, including the
  // one that sleeps for 30 ms.
  EXPECT_EQ(finished.load(), 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "slow");
  EXPECT_EQ(r[0].second, Json::Value(1));
  EXPECT_TRUE(r[1].second.isNull());

  // With no matching subscription: an empty list once the consumer took it.
  sentrel::Results none = q.put_waitable(msg("m", "EventOther"));
  EXPECT_TRUE(none.empty());
  // The flag must change before the event is set. In the other order the consumer could wake, find
  // `running` still true and block again until its timeout.
  running = false;
  q.event().set();
  consumer.join();
}

TEST_F(MessageQueueTest, PutWaitableWithoutAConsumerWaitsUntilOneRuns) {
  MessageQueue q("q");
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));
  std::atomic<bool> returned{false};
  // No thread has consumed yet, so the queue has no consumer to compare with and the call queues
  // its message and blocks. It needs a thread of its own, or the test would never reach consume().
  std::thread waiter([&] {
    q.put_waitable(msg("m"));
    returned = true;
  });
  while (q.message_counts().empty()) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  q.consume();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(MessageQueueTest, NestedPutWaitableOnTheConsumerThreadRunsAtOnce) {
  MessageQueue q("q");
  std::vector<std::string> order;
  sentrel::Results inner_results;
  q.subscribe("\\w+", "EventOuter", sentrel::make_handler(&owner, "outer", [&](Message&) {
                order.push_back("outer begins");
                // Runs inside a handler on the consumer thread. Queuing and waiting here would
                // deadlock, as the one thread able to dispatch "inner" is the one waiting. The
                // priority 0 has no effect on this path, which is why no list 0 appears later.
                inner_results = q.put_waitable(msg("inner", "EventInner"), 0);
                order.push_back("outer ends");
                return Json::Value();
              }));
  q.subscribe("\\w+", "EventInner", sentrel::make_handler(&owner, "inner", [&](Message&) {
                order.push_back("inner");
                // Subscribing from a nested handler must not deadlock either.
                q.subscribe("Late", "EventTest", recorder(&owner, "late"));
                return Json::Value("done");
              }));
  q.put(msg("outer", "EventOuter"));
  q.consume();
  EXPECT_THAT(order, ElementsAre("outer begins", "inner", "outer ends"));
  ASSERT_EQ(inner_results.size(), 1u);
  EXPECT_EQ(inner_results[0].second, Json::Value("done"));
  EXPECT_EQ(q.message_counts().count(0), 0u);  // never queued
  EXPECT_EQ(log->count("'q': same thread execution. Force this message to be processed."), 1u);
  // The record follows the start of a call, not its end: "outer" finishes last, but "inner" was
  // started last.
  EXPECT_EQ(q.last_processes().handler, "inner");
}

TEST_F(MessageQueueTest, HandlerPuttingToItsOwnQueueIsDispatchedLater) {
  MessageQueue q("q");
  std::vector<std::string> order;
  q.subscribe("\\w+", "EventFirst", sentrel::make_handler(&owner, "first", [&](Message&) {
                q.put(msg("second", "EventSecond"));
                order.push_back("first done");
                return Json::Value();
              }));
  q.subscribe("\\w+", "EventSecond", sentrel::make_handler(&owner, "second", [&](Message&) {
                order.push_back("second");
                return Json::Value();
              }));
  q.put(msg("first", "EventFirst"));
  q.consume();
  // consume() takes one message per call by default, so the message put by the handler stays
  // queued even though it was there before the dispatch ended.
  EXPECT_THAT(order, ElementsAre("first done"));
  EXPECT_TRUE(q.event().is_set());
  q.consume();
  EXPECT_THAT(order, ElementsAre("first done", "second"));
}

TEST_F(MessageQueueTest, HandlerThatUnsubscribesItselfDoesNotDisturbTheWalk) {
  MessageQueue q("q");
  std::vector<std::string> calls;
  Handler a = sentrel::make_handler(&owner, "a", [&](Message&) {
    calls.push_back("a");
    // A handler without a function is enough to unsubscribe, since owner and name decide equality.
    // The handler being removed is the one running; the snapshot of the current dispatch keeps it
    // alive until the walk is over.
    q.unsubscribe("\\w+", "EventTest", Handler{&owner, "a", nullptr});
    return Json::Value();
  });
  q.subscribe("\\w+", "EventTest", a);
  q.subscribe("\\w+", "EventTest", recorder(&owner, "b"));
  q.subscribe("\\w+", "EventTest", recorder(&owner, "c"));
  q.put(msg("1"));
  q.put(msg("2"));
  q.consume(false);
  // Message "1" walks the old snapshot with a, b and c, so removing "a" skips nobody. Message "2"
  // starts from the new list and finds just b and c.
  EXPECT_THAT(calls, ElementsAre("a"));
  EXPECT_THAT(seen_copy(), ElementsAre("1", "1", "2", "2"));  // b and c, twice each
}

TEST_F(MessageQueueTest, DispatchWritesItsLinesAndRecordsTheLastCall) {
  MessageQueue q("q");
  q.subscribe("Zzz", "EventTest", recorder(&owner, "never"));
  q.subscribe("\\w+", "EventBoot", recorder(&owner, "boot"));
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));
  auto m = msg("m");
  q.put(m);
  log->clear();
  q.consume();
  // The source "NoneType" does not match "Zzz", so that pattern is listed but its subscription is
  // never tried. Under `\w+` both event names are compared, and the equal one alone leads to a
  // call.
  EXPECT_THAT(log->lines(),
              ElementsAre("DEBUG 'q': processing message with priority 100, 1 total",
                          "DEBUG 'q': processing message from source NoneType",
                          "DEBUG 'q': message consumers: ['Zzz', '\\w+']",
                          "DEBUG 'q': try consumed event 'EventBoot' against EventTest",
                          "DEBUG 'q': try consumed event 'EventTest' against EventTest",
                          "DEBUG 'q': calling handler h",
                          "DEBUG 'q': processing message from source NoneType done"));
  MessageQueue::LastProcess last = q.last_processes();
  EXPECT_EQ(last.pattern, "\\w+");
  EXPECT_EQ(last.event, "EventTest");
  EXPECT_EQ(last.handler, "h");
  EXPECT_EQ(last.msg, m);

  // A waitable message put on the consumer thread itself.
  log->clear();
  q.put_waitable(msg("w", "EventNone"));
  // The nested path takes nothing from a list, so there is no line with a priority and a total. No
  // subscription has the event "EventNone", hence no "calling handler" line either.
  EXPECT_THAT(log->lines(),
              ElementsAre("DEBUG 'q': processing waitable element",
                          "DEBUG 'q': same thread execution. Force this message to be processed.",
                          "DEBUG 'q': processing message from source NoneType",
                          "DEBUG 'q': message consumers: ['Zzz', '\\w+']",
                          "DEBUG 'q': try consumed event 'EventBoot' against EventNone",
                          "DEBUG 'q': try consumed event 'EventTest' against EventNone",
                          "DEBUG 'q': processing message from source NoneType done",
                          "DEBUG 'q': waitable element done"));

  // From another thread: queued, then waited for.
  log->clear();
  std::thread waiter([&] { q.put_waitable(msg("x", "EventNone")); });
  while (q.message_counts().at(100) == 0) std::this_thread::yield();
  q.consume();
  waiter.join();
  // Two threads write to the log here, so their lines may interleave in different ways; each line
  // is counted instead of comparing the whole sequence.
  for (const char* line : {"'q': processing waitable element", "'q': putting element, wait for lock...",
                           "'q': wait for waitable element", "'q': waitable element done"})
    EXPECT_EQ(log->count(line), 1u) << line;
  EXPECT_EQ(log->count("'q': same thread execution. Force this message to be processed."), 0u);
}

// The record names the call that runs, while it runs, and stays right once the
// subscriptions it came from are gone.
TEST_F(MessageQueueTest, LastCallRecordDuringAndAfterTheDispatch) {
  MessageQueue q("q");
  std::vector<std::string> seen_inside;
  auto reader = [&](const std::string& name) {
    return sentrel::make_handler(&owner, name, [&, name](Message&) {
      // Reads the record from inside the call it describes. The handler must find its own pattern,
      // event and name there, and reading must not block on a lock held by the dispatch.
      MessageQueue::LastProcess lp = q.last_processes();
      seen_inside.push_back(lp.pattern + "/" + lp.event + "/" + lp.handler);
      return Json::Value();
    });
  };
  Handler a = reader("a"), b = reader("b");
  q.subscribe("\\w+", "EventTest", a);
  q.subscribe("None", "EventTest", b);
  auto m = msg("m");
  q.put(m);
  q.consume();
  q.unsubscribe("\\w+", "EventTest", a);
  q.unsubscribe("None", "EventTest", b);
  q.put(msg("unseen"));
  q.consume();  // nobody called: the record stays that of b

  // The order of the two calls is left open here; the record is then compared with whichever call
  // added its entry last.
  EXPECT_THAT(seen_inside, ::testing::UnorderedElementsAre("\\w+/EventTest/a", "None/EventTest/b"));
  MessageQueue::LastProcess last = q.last_processes();
  EXPECT_EQ(last.pattern + "/" + last.event + "/" + last.handler, seen_inside.back());
  EXPECT_EQ(last.msg, m);
}

// Another thread reads the record while the consumer dispatches and the subscriptions
// (whose snapshots the record points into) are replaced under it.
TEST_F(MessageQueueTest, LastCallRecordIsReadableWhileSubscriptionsChange) {
  logger.set_level(host::log::WARNING);
  MessageQueue q("q");
  q.subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "steady", [](Message&) {
                return Json::Value();
              }));
  std::atomic<bool> running{true};
  std::atomic<int> odd_records{0};
  std::thread consumer([&] {
    while (running) q.wait();
  });
  std::thread reader([&] {
    while (running) {
      MessageQueue::LastProcess lp = q.last_processes();
      // The reader may meet the empty record from before the first call, the steady handler or a
      // temporary one. Any other text would mean that it read a subscription already destroyed or
      // a half-written record.
      bool known = lp.handler.empty() || lp.handler == "steady" || lp.handler.rfind("tmp", 0) == 0;
      if (!known || (!lp.handler.empty() && lp.event != "EventTest")) ++odd_records;
    }
  });
  int token = 0;
  for (int i = 0; i < 3000; ++i) {
    q.put(msg("m"));
    if (i % 20 == 0) {
      Handler h = sentrel::make_handler(&token, "tmp" + std::to_string(i),
                                        [](Message&) { return Json::Value(); });
      // "Non" matches the start of "NoneType", so the short-lived handler can really be called and
      // recorded. With i a multiple of 20 this happens 150 times in 3000 rounds, each time
      // replacing the snapshot twice.
      q.subscribe("Non", "EventTest", h);
      q.unsubscribe("Non", "EventTest", h);
    }
  }
  // It has the same priority as the messages before it and comes last among them, so its return
  // means that all of them have been dispatched.
  q.put_waitable(msg("last"));
  running = false;
  q.event().set();
  consumer.join();
  reader.join();
  EXPECT_EQ(odd_records.load(), 0);
}

TEST_F(MessageQueueTest, SubscribeWritesItsLines) {
  MessageQueue q("q");
  log->clear();
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));
  q.subscribe("\\w+", "EventTest", recorder(&owner, "h"));  // already there: same two lines
  EXPECT_THAT(log->lines(), ElementsAre("DEBUG 'q': subscribing, wait for lock...",
                                        "DEBUG 'q': subscribing done",
                                        "DEBUG 'q': subscribing, wait for lock...",
                                        "DEBUG 'q': subscribing done"));
  log->clear();
  q.unsubscribe("\\w+", "EventTest", recorder(&owner, "h"));
  EXPECT_THAT(log->lines(), ElementsAre("DEBUG 'q': unsubscribing, wait for lock...",
                                        "DEBUG 'q': unsubscribing done"));
}

TEST_F(MessageQueueTest, ConsumeOfAnEmptyQueueClearsTheWakeUpEvent) {
  MessageQueue q("q");
  // Sets the event by hand with nothing queued. If consume() left it set, every following wait()
  // would return at once and the consumer loop would spin.
  q.event().set();  // no list at all
  q.consume();
  EXPECT_FALSE(q.event().is_set());
  q.put(msg("a"));
  q.consume();
  q.event().set();  // every list empty
  q.consume();
  EXPECT_FALSE(q.event().is_set());
  EXPECT_EQ(q.message_counts(), (std::map<int, size_t>{{100, 0}}));
}

TEST_F(MessageQueueTest, LazyDebugLinesFollowTheLoggersOwnLevel) {
  MessageQueue q("q");
  // Own level unset, effective level debug through the parent: lines are written.
  logger.set_level(host::log::NOTSET);
  host::log::get_logger().set_level(host::log::DEBUG);
  q.put(msg("a"), 7);
  EXPECT_EQ(log->count("'q': put element with priority 7"), 1u);
  // Own level info: neither lazy nor plain debug lines.
  logger.set_level(host::log::INFO);
  q.put(msg("b"), 8);
  EXPECT_EQ(log->count("'q': put element with priority 8"), 0u);
  // The single line comes from the first put; the second added none at level INFO.
  EXPECT_EQ(log->count("'q': putting element done."), 1u);
  // SetUp resets the level of the "msgqueue" logger alone, so the parent must not be left at DEBUG
  // for the tests that follow.
  host::log::get_logger().set_level(host::log::WARNING);
}

TEST_F(MessageQueueTest, StressManyProducersOneConsumer) {
  logger.set_level(host::log::WARNING);
  MessageQueue q("q");
  std::atomic<long> delivered{0};
  q.subscribe("\\w+", "EventTest", sentrel::make_handler(&owner, "count", [&](Message&) {
                ++delivered;
                return Json::Value();
              }));
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) q.wait();
  });
  const int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Each producer has its own variable, and so its own address as the handler's owner.
      // Otherwise one producer could unsubscribe the "tmp" handler of another.
      int token = p;
      for (int i = 0; i < kEach; ++i) {
        // The priorities cycle through 0, 10 and 20: i = 4 gives 4 % 3 * 10 = 10.
        q.put(msg("m"), i % 3 * 10);
        if (i % 100 == 0) {
          // Subscriptions change while the consumer dispatches.
          Handler h = sentrel::make_handler(&token, "tmp", [](Message&) { return Json::Value(); });
          q.subscribe("\\w+", "EventTest", h);
          q.unsubscribe("\\w+", "EventTest", h);
        }
        if (i % 500 == 0) q.put_waitable(msg("w"));
      }
    });
  // All producers must be done before the last message is put, or its return would not mean that
  // the queue has been emptied.
  for (auto& t : producers) t.join();
  q.put_waitable(msg("last"), 1000);  // everything before it at a smaller number is done
  running = false;
  q.event().set();
  consumer.join();
  // 4 * 2000 plain messages, 4 * 4 waitable ones (at i = 0, 500, 1000 and 1500) and the last one
  // make 8017. The "tmp" handlers do not count.
  EXPECT_EQ(delivered.load(), kProducers * kEach + kProducers * (kEach / 500) + 1);
}

}  // namespace

// A flood from outside holds the queue at its bound: the door refuses at the bound, the
// consumer takes one, the door lets one in. One warning per episode; an episode ends only
// when the queue has drained below half the bound.
TEST_F(MessageQueueTest, BoundWarningOncePerEpisodeEndingBelowHalf) {
  // INFO keeps the debug lines of several hundred thousand queue operations out of the memory log,
  // while the warning under test still gets through.
  logger.set_level(host::log::INFO);
  MessageQueue q("events");
  const std::string warning = "'events': more than " + std::to_string(MessageQueue::kHeldBound) +
                              " messages waiting; calls from outside are refused until fewer wait";
  auto fill_to = [&](std::size_t n) {
    while (q.held() < n) q.put(msg("m"));
  };
  auto drain_to = [&](std::size_t n) {
    while (q.held() > n) q.consume();
  };
  // At 10000 held, one call takes a message and the next puts one, so the queue swings between
  // 9999 and 10000. 150000 calls starting at the bound reach it again 75000 times, each a chance
  // for a repeated warning.
  auto flood = [&](int calls) {  // the door's rule: refused while over the bound
    for (int i = 0; i < calls; ++i) {
      if (q.over_bound())
        q.consume();
      else
        q.put(msg("m"));
    }
  };
  const std::size_t bound = MessageQueue::kHeldBound;
  const std::size_t half = MessageQueue::kWarnAgainBelow;
  ASSERT_EQ(half, bound / 2);
  struct Step {
    const char* what;
    std::function<void()> run;
    // The total since the queue was made, not the number added by this step.
    std::size_t warnings;
  };
  // The steps share one queue and each starts from the level the previous one left, so their order
  // matters. Draining to 5000 does not end the episode, because 5000 is not below kWarnAgainBelow;
  // draining to 4999 does, and the next rise to 10000 warns again.
  const std::vector<Step> steps = {
      {"just below the bound", [&] { fill_to(bound - 1); }, 0},
      {"at the bound", [&] { fill_to(bound); }, 1},
      {"a flood of 150000 calls", [&] { flood(150000); }, 1},
      {"past the bound from inside", [&] { fill_to(bound + 50); }, 1},
      {"drained one below the bound, refilled", [&] { drain_to(bound - 1); fill_to(bound); }, 1},
      {"drained to half, refilled", [&] { drain_to(half); fill_to(bound); }, 1},
      {"drained below half: the episode ends", [&] { drain_to(half - 1); }, 1},
      {"a second flood", [&] { flood(150000); }, 2},
      {"drained empty, filled again", [&] { drain_to(0); fill_to(bound); }, 3},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(log->count(warning), step.warnings) << step.what;
  }
  for (const auto& r : log->records()) {
    if (r.msg == warning) {
      EXPECT_EQ(r.levelno, host::log::WARNING);
    }
  }
}
