// The sensor manager's operations called over JSON-RPC on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/jsonrpc_test_client.h"
#include "sentrel/testing/sensorhub_fixture.h"

namespace sentrel::testing {
namespace {

using host::testing::jsonrpc_call;
using host::testing::parse_json;

// Sends requests through the hub's real JSON-RPC port, while the tests prepare and inspect the
// same hub, queues and configuration directly in the process.
class RpcTest : public HubTest {
 protected:
  // An error reply marks the test as failed but does not stop it; the caller then gets a null
  // value, since such a reply has no "result".
  Json::Value call(const std::string& method, const std::string& params_json = "[]") {
    Json::Value reply = jsonrpc_call(hub->jsonrpc_port(), method, parse_json(params_json));
    EXPECT_FALSE(reply.isMember("error")) << method << ": " << reply.toStyledString();
    return reply["result"];
  }
  // Gives null when the call succeeded, so a comparison of its "code" with a number fails in that
  // case.
  Json::Value error_of(const std::string& method, const std::string& params_json) {
    return jsonrpc_call(hub->jsonrpc_port(), method, parse_json(params_json))["error"];
  }
};

TEST_F(RpcTest, ViewsAndPairsTravelAsJson) {
  load("s1", "A1", "SensorTest", "G");
  load("s2", "A1");
  hub->put_value_pair("s1", parse_json(R"([21.5, "norm"])"));
  EXPECT_EQ(call("list_sensor_ids"), parse_json(R"(["s1", "s2"])"));
  // An unknown id is no error here: it is answered with a pair of nulls.
  EXPECT_EQ(call("get_value_pairs", R"([["s1", "ghost"]])"),
            parse_json(R"({"s1": [21.5, "norm"], "ghost": [null, null]})"));
  // Parameters may also go by name. A bare string where a list of ids belongs selects nothing.
  EXPECT_EQ(call("get_value_pairs", R"({"ids": "s1"})"), parse_json("{}"));
  EXPECT_EQ(call("get_value_pair", R"(["s1", false])"), parse_json(R"([21.5, "norm"])"));
  // The entry for an id is the pair followed by its description, hence index 2.
  EXPECT_EQ(call("get_value_pair_and_descr", R"([["s1"]])")["s1"][2]["caption"], "21.5");
  Json::Value views = call("get_all_sensors_views");
  EXPECT_EQ(views.getMemberNames(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(views["s1"]["alias"], "A1");
  EXPECT_EQ(call("get_view_dict_by_alias", R"({"alias": "A1"})")["id"], "s1");
  EXPECT_EQ(call("get_view_dicts", R"([["s2", "ghost"]])")["ghost"], parse_json("{}"));
  EXPECT_EQ(call("apply_view_dict", R"(["s1", {"answer": 7}])"), 7);
  EXPECT_EQ(call("find_sensor_by_group", R"(["G"])"), parse_json(R"(["s1"])"));
  EXPECT_EQ(call("get_sensor_id_by_alias", R"(["A1"])"), "s1");
}

TEST_F(RpcTest, ChangesAndFailuresOverTheWire) {
  load("s1", "CNT");
  hub->start_sensor("s1");
  call("put_value_pair", R"({"id": "s1", "pair": [1, "norm"], "priority": 0})");
  EXPECT_EQ(qe.message_counts()[MessageQueue::PRIOR_HIGHEST], 2u);
  // A pair of three elements is refused as invalid parameters (-32602), whereas a well-formed call
  // that fails inside the operation, as for an unknown alias below, gives -32603.
  EXPECT_EQ(error_of("put_value_pair", R"(["s1", [1, "norm", 3]])")["code"], -32602);
  EXPECT_EQ(call("get_controller_state"), "1");

  Json::Value missing = error_of("get_sensor_state_by_alias", R"(["nobody"])");
  EXPECT_EQ(missing["code"], -32603);
  EXPECT_NE(missing.toStyledString().find("sensor nobody not found"), std::string::npos);
  EXPECT_EQ(error_of("get_view_dict", R"(["s1", "extra"])")["code"], -32602);

  // An explicit null counts as an argument and creates the event; the next call has no argument at
  // all, which is logged and queues nothing.
  call("create_event", R"(["EventTest", null])");
  call("create_event", R"(["EventTest"])");
  EXPECT_EQ(log->count("Not enough arguments to create event 'EventTest' - FAIL"), 1u);
  auto seen = drain(qe);
  // Two messages were already waiting at the highest priority, and of the two create_event calls
  // one added a third, which is drained last.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].source, "SensorHub");

  // The sensor s9 is written to the configuration but not loaded; its alias T009 must count as
  // taken all the same.
  conf.write_config({"sensors", "s9"}, record("SensorTest", "T009"));
  Json::Value free = call("find_free_alias", R"js(["T(?P<num>\\d{3})"])js");
  EXPECT_EQ(free.size(), 998u - 1);
  EXPECT_EQ(free[0], 1);
  // The numbers 1 to 8 fill indexes 0 to 7, so index 8 would hold 9 if T009 were free.
  EXPECT_EQ(free[8], 10) << "sorted, 9 taken";

  EXPECT_EQ(call("delete_sensor", R"(["s1"])"), true);
  EXPECT_EQ(call("list_sensor_ids"), parse_json("[]"));
  // Deleting also removes the sensor's node from the running configuration, and a second delete is
  // an error instead of a false result.
  EXPECT_FALSE(conf.running()["sensors"].isMember("s1"));
  EXPECT_EQ(error_of("delete_sensor", R"(["s1"])")["code"], -32603);
  EXPECT_EQ(call("load_sensor", R"(["s9", {"sensor_class": "SensorTest"}])"), true);
  call("set_send_inform_flag", R"([["T009"], true])");
  // Setting the flag by alias is stored as a condition in the configuration, in the "or" list of
  // the state change trigger.
  EXPECT_EQ(conf.read_config(SensorHub::STATE_CHANGE_TRIGGER_PATH),
            parse_json(R"(["or", ["sensor_state", "T009"]])"));
}

// Named arguments are checked before anything is created: a misspelt or surplus name must give an
// error reply and leave both queues empty.
TEST_F(RpcTest, CreateOperationsRejectUnknownOrMissingArgumentNames) {
  const struct {
    const char* method;
    const char* params;
  } bad[] = {
      {"create_event", R"({"_class": "EventTest", "sender": null})"},
      {"create_event", R"({"_event": "EventTest"})"},
      {"create_event_hiprior", R"({"_class": "EventTest", "x": 1})"},
      {"create_action", R"({"_klass": "EventTest"})"},
      {"create_event_custprior", R"({"_prior": 0, "_class": "EventTest", "x": 1})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(error_of(c.method, c.params)["code"], -32602);
  }
  EXPECT_TRUE(drain(qe).empty());
  EXPECT_TRUE(drain(qa).empty());
  EXPECT_EQ(log->count("Not enough arguments to create event 'EventTest' - FAIL"), 0u)
      << "an argument error is not the no-argument case";

  // `_class` alone by name is accepted and handled as a call without arguments.
  call("create_event", R"({"_class": "EventTest"})");
  EXPECT_EQ(log->count("Not enough arguments to create event 'EventTest' - FAIL"), 1u);
  call("create_event_custprior", R"([0, "EventTest", "x"])");
  // The count is 1 because the earlier drain emptied the queue and the call with `_class` alone
  // queued nothing; priority 0 is the highest.
  EXPECT_EQ(qe.message_counts()[MessageQueue::PRIOR_HIGHEST], 1u);
}

}  // namespace
}  // namespace sentrel::testing
