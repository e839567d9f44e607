/*
 * Checks the folding of relay texts on its own, then both receivers against the fixture's service.
 * The relay test reads the queued actions back, and the event test subscribes a handler and pumps
 * the queue before it looks at what arrived. Failures are checked through the count of logged
 * texts, since the receivers do not throw when they fire.
 */
#include "services/notification/relay_event_receivers.h"

#include <gtest/gtest.h>

#include "services/notification/testing/alertsvc_fixture.h"
#include "services/notification/notification_errors.h"

namespace services {
namespace {

using testing::AlertFixture;
using testing::parse;
using Sequence = RelayNotificationReceiver::Sequence;

TEST(ParseSeq, FoldsTimedElementsIntoOnOffPairs) {
  struct Case {
    std::string text;
    std::int64_t final_state;
    Sequence seq;
  };
  // Besides plain on/off runs, the cases cover a leading off time: "0:300,1:500,0" starts with (0,
  // 300), and the change from 0 to 1 then opens (500, 0).
  const std::vector<Case> cases = {
      {"1", 1, {}},
      {"0", 0, {}},
      {"1:500,0:500,1:200,0", 0, {{500, 500}, {200, 0}}},
      {"1:1000,0:500,1", 1, {{1000, 500}}},
      {"0:300,1:500,0", 0, {{0, 300}, {500, 0}}},
      {"1:100,1:200,0:300,0:400,1", 1, {{300, 700}}},
      {"1:500,0:500,0:250,1:100,0:100,0", 0, {{500, 750}, {100, 100}}},
      {"0:200,0:300,1", 1, {{0, 500}}},
      {"1:0,0", 0, {{0, 0}}},
      {" 1 : 500 , 0 ", 0, {{500, 0}}},        // blanks around every number
      {"1:100,2:50,0:10,1", 1, {{150, 0}, {0, 10}}},  // a state 2 counts as on time
      {"+1:-5,0", 0, {{-5, 0}}},               // signs and any integer are taken
  };
  for (const Case& k : cases) {
    auto got = RelayNotificationReceiver::parse_seq(k.text);
    EXPECT_EQ(got.first, k.final_state) << k.text;
    EXPECT_EQ(got.second, k.seq) << k.text;
  }
  // The last piece has to be a number by itself, so "1:500" fails although it would be a valid
  // timed element. The others fail on an empty piece, a third number or letters.
  for (const char* bad : {"", "1:500", "1:500,", "1:500,,0", "1:500:3,0", "1:abc,0", "1,x"})
    EXPECT_THROW(RelayNotificationReceiver::parse_seq(bad), host::ValueError) << bad;
  // Values that are no text are refused before any splitting, with the other exception type.
  EXPECT_THROW(RelayNotificationReceiver::parse_seq(Json::Value(1)), WrongType);
  EXPECT_THROW(RelayNotificationReceiver::parse_seq(Json::Value()), WrongType);
}

class RelayEventTest : public AlertFixture {};

TEST_F(RelayEventTest, RelayActionsCarryTheSensorsClassAndFindTheSensorAtEachFiring) {
  RelayNotificationReceiver plain(*service, "R1", "1");
  RelayNotificationReceiver sequence(*service, "R1", "1:500,0:500,1:200,0");
  const Json::Value vars = parse(R"({"sa": "T1"})");
  // No sensor has the alias R1 yet, so this firing logs an error and queues nothing. The same
  // receiver succeeds below once the sensor is loaded, which shows that the lookup is not cached.
  plain.notify("n", vars);
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(count("cant create event"), 1u);

  load_sensor("r1", "R1", 0, "norm");  // any sensor's alias will do; its class is the sender
  plain.notify("n", vars);
  // A null name and empty variables are enough: the action is built from the alias and the parsed
  // sequence alone.
  sequence.notify(Json::Value(), Json::Value(Json::objectValue));
  auto got = actions();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["action"], "EventRelay");
  EXPECT_EQ(got[0]["sender"], "SensorTest");
  EXPECT_EQ(got[0]["state"], 1);
  EXPECT_EQ(got[0]["relay"], "R1");
  EXPECT_EQ(got[1]["action"], "EventRelaySequence");
  EXPECT_EQ(got[1]["sender"], "SensorTest");
  EXPECT_EQ(got[1]["sequence"], parse("[[500, 500], [200, 0]]"));
  EXPECT_EQ(got[1]["relay"], "R1");
  EXPECT_EQ(got[1]["final_state"], 0);
}

TEST_F(RelayEventTest, EventReceiverPutsItsEventOrLogsAtEachFiring) {
  std::vector<std::string> seen;
  qe.subscribe("\\w+", "EventRoruzIruvOnline",
               sentrel::make_handler(this, "seen", [&](sentrel::Message& m) {
                 seen.push_back(m.class_name() + " " + m.sender().source_name());
                 return Json::Value();
               }));
  EventNotificationReceiver online(*service, "roruziruv_online");
  online.notify("n", Json::Value(Json::objectValue));
  online.notify("other", parse(R"({"sa": "x"})"));
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"EventRoruzIruvOnline ServiceRoruzIruv",
                                            "EventRoruzIruvOnline ServiceRoruzIruv"}));

  // The unknown name is logged by the constructor only; the two firings add one "can't create
  // event" each and no event, so seen keeps its two entries.
  EventNotificationReceiver unknown(*service, "nope");
  EXPECT_EQ(count("unknown event_name = nope"), 1u);
  unknown.notify("n", Json::Value(Json::objectValue));
  unknown.notify("n", Json::Value(Json::objectValue));
  pump();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(count("can't create event"), 2u);
  EXPECT_EQ(count("unknown event_name = nope"), 1u);
}

}  // namespace
}  // namespace services
