/*
 * Runs the two fetches against a fake HTTP service inside the test process and checks what lands
 * in the driver or record and what is printed. The fixture points the HMCONFIG port at that
 * service; a test stores a "result" value, and the service wraps it in a reply carrying the
 * request's own id, so one call passes through request text, reply check, settings reading and
 * storing. Broken replies come from a replaced handler, and the end of the process is caught as an
 * exit status. The last test calls the reply and settings readers directly.
 */
#include "vistpoller/ConfigFetch.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <regex>

#include "common/json_text.h"
#include "common/syspaths.h"
#include "tests/support/test_configservice.h"
#include "vistpoller/test_exit_request.h"

namespace {

// The end of what a failed fetch prints on standard error (the client may say more first).
bool saysParseError(const std::string& err) {
  // The two lines must stand next to each other, in this order.
  return err.find("Parse error!\nError while receiving data!\n") != std::string::npos;
}

// getDriverType is pure virtual, so the base cannot be created by itself. Nothing else is
// overridden: acceptsAddress takes every 32-bit number, and a refused serial can then only come
// from the reading of the JSON.
class FetchingDriver : public HCDBaseDriver {
 public:
  std::string getDriverType() override { return "TEST"; }
};

// The parser's verdict is dropped, so the tables assert on the value before they use it.
Json::Value parsed(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

// A service that answers every request with `result` under the request's own id.
std::string answer(const std::string& body, const Json::Value& result) {
  // The id is copied from the request, so the reply passes the id check wherever the counter
  // stands. The same request and result give the same text again, which
  // DriverFetchPrintsWhatItRead relies on.
  Json::Value reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = parsed(body)["id"];
  reply["result"] = result;
  return jsontext::write(reply);
}

class ConfigFetchTest : public ::testing::Test {
 protected:
  // The handler reads the result member when a request arrives, so a test changes the answer by
  // assigning it between fetches. The service is declared after result and therefore destroyed
  // before it, while the value its handler uses still exists.
  ConfigFetchTest() : service([this](const std::string& body) { return answer(body, result); }) {}
  void SetUp() override { syspaths::set_port("HMCONFIG", service.port()); }
  // The port setting outlives the fixture, so it is put back to 0 before the service goes away.
  void TearDown() override { syspaths::set_port("HMCONFIG", 0); }
  Json::Value result;
  FakeConfigService service;
};

// The expected ids need both counters untouched, so no earlier test in the same process may have
// fetched. The bus form starts at 1000 again although the driver form has already used 1000 and
// 1001.
TEST_F(ConfigFetchTest, RequestsCarryIdsFrom1000PerForm) {
  result = parsed(R"({"serial": 12})");
  FetchingDriver a, b;
  a.setUUID("meter-1");
  rpcGetConfig(a);
  // No UUID was set here, so the request carries the "na" of the constructor.
  rpcGetConfig(b);
  BusConfig record;
  rpcGetBusConfig("meter_2", record);
  const std::vector<std::string> requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], R"({"id":1000,"jsonrpc":"2.0","method":"get_config","params":["meter-1"]})");
  EXPECT_EQ(requests[1], R"({"id":1001,"jsonrpc":"2.0","method":"get_config","params":["na"]})");
  EXPECT_EQ(requests[2], R"({"id":1000,"jsonrpc":"2.0","method":"get_config","params":["meter_2"]})");
  EXPECT_EQ(a.tc_sernum, 12u);
  EXPECT_EQ(record.uuid, "meter_2");
  EXPECT_EQ(record.serial, 12u);
}

TEST_F(ConfigFetchTest, DriverSettings) {
  struct Case {
    const char* result;
    uint32_t serial;
    const char* dev;
    // km56i is true for "km-5-6i" but not for "km-5". An alias that is unknown, such as
    // serial485.9, or missing gives pause true.
    bool km56i, pause;
    // The baud field is the speed code expected in tc_baud, while speed below is the line speed
    // expected in tc_speed: 38400 gives 5 and 38400. A speed without a code, such as 300, gives
    // code 1 and speed 0, so code 1 alone does not tell it from 2400.
    int32_t baud, parity, subsystems;
    unsigned speed;
  } cases[] = {
      {R"({"serial":77,"manufacturer":"km-5-6i","port_alias":"serial485.2",
           "port_params":{"name":"/dev/ttyS1","speed":1200,"parity":"E"}})",
       77, "/dev/ttyS1", true, false, 0, 1, 0, 1200},
      {R"({"manufacturer":"km-5","port_alias":"serial485.9","port_params":{"speed":2400,"parity":"O"}})", 0, "",
       false, true, 1, 2, 0, 2400},
      {R"({"port_alias":"serial232.0","port_params":{"speed":300,"parity":"N"}})", 0, "", false, false, 1, 2, 0, 0},
      {R"({"port_alias":"serial232.D","port_params":{"speed":115200,"parity":""}})", 0, "", false, false, 7, 2, 0,
       115200},
      {R"({"port_alias":"serial485.4","port_params":{"speed":38400}})", 0, "", false, false, 5, 2, 0, 38400},
      {R"({"port_alias":"serial485.1","systems":{"system_1_type":"heat","system_3_type":"gvs"}})", 0, "", false,
       false, 1, 2, 2, 0},
      {R"({})", 0, "", false, true, 1, 2, 0, 0},  // everything missing
      // Other JSON types: decimal strings read as numbers, anything else as missing.
      {R"({"serial":"4294967295","port_params":{"name":5,"speed":"9600","parity":["E"]}})", 0xFFFFFFFFu, "",
       false, true, 3, 2, 0, 9600},
      {R"({"serial":"12a","manufacturer":7,"port_params":{"speed":-9600},"systems":[1]})", 0, "", false, true, 1,
       2, 0, 0},
      {R"({"serial":-5,"port_params":{"speed":19200.0}})", 0, "", false, true, 4, 2, 0, 19200},
  };
  for (const Case& c : cases) {
    result = parsed(c.result);
    // Guards the table itself: a case whose JSON did not parse could otherwise look like one with
    // missing members.
    ASSERT_FALSE(result.isNull()) << c.result;
    // Each case needs a new driver because the fetch adds to subsystem_count; a reused one would
    // carry the 2 of the systems case into the next.
    FetchingDriver d;
    rpcGetConfig(d);
    EXPECT_EQ(d.tc_sernum, c.serial) << c.result;
    EXPECT_EQ(d.dev, c.dev) << c.result;
    EXPECT_EQ(d.km56iFlag, c.km56i) << c.result;
    EXPECT_EQ(d.pauseFlag, c.pause) << c.result;
    EXPECT_EQ(d.tc_baud, c.baud) << c.result;
    EXPECT_EQ(d.tc_speed, c.speed) << c.result;
    EXPECT_EQ(d.tc_parity, c.parity) << c.result;
    EXPECT_EQ(d.subsystem_count, c.subsystems) << c.result;
  }
}

// A driver whose make answers at 1 to 247 only, as a Modbus slave does.
class SlaveDriver : public FetchingDriver {
 public:
  // 0 lies outside the range, so a missing serial, which reads as 0, is refused here though the
  // plain driver accepts it.
  bool acceptsAddress(uint32_t serial) const override { return serial >= 1 && serial <= 247; }
};

// A "serial" that is no number, or no address of the make, leaves the meter unpolled
// with a line on standard error; it never becomes meter 0. A missing one reads as 0.
TEST_F(ConfigFetchTest, SerialThatIsNoAddressLeavesTheMeterUnpolled) {
  const struct {
    const char* serial;  // JSON text; nullptr: no member
    // Unusable text also stores 0, so this number alone cannot tell a broken serial from a missing
    // one; the flags do.
    uint32_t sernum;
    // The first flag is for the driver that takes every number, the second for the slave. 300 is a
    // usable number but above 247, so it gives false and true; "12a" is no number and gives true
    // for both.
    bool refused, refusedAsSlave;
  } cases[] = {
      {nullptr, 0, false, true},
      {"7", 7, false, false},
      {"\"7\"", 7, false, false},
      {"\" 12 \"", 12, false, false},
      {"247", 247, false, false},
      {"300", 300, false, true},
      {"\"300\"", 300, false, true},
      {"4294967295", 0xFFFFFFFFu, false, true},
      {"\"abc\"", 0, true, true},
      {"\"\"", 0, true, true},
      {"\"-1\"", 0, true, true},
      {"-1", 0, true, true},
      {"\"12a\"", 0, true, true},
      {"4294967296", 0, true, true},
      {"\"18446744073709551617\"", 0, true, true},  // 2^64 + 1: wrapped, it would be meter 1
      {"18446744073709551617", 0, true, true},
      {"7.5", 0, true, true},
      {"[7]", 0, true, true},
      {"\"1\\n\\u001b[31mEVIL\"", 0, true, true},
  };
  for (const auto& c : cases) {
    // The serial is spliced in as raw JSON, which lets a case be a number, a string or an array.
    result = parsed(c.serial ? std::string("{\"serial\":") + c.serial + "}" : std::string("{}"));
    ASSERT_TRUE(result.isObject()) << c.serial;
    const char* name = c.serial ? c.serial : "none";
    FetchingDriver any;
    SlaveDriver slave;
    testing::internal::CaptureStderr();
    rpcGetConfig(any);
    rpcGetConfig(slave);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(any.tc_sernum, c.sernum) << name;
    EXPECT_EQ(any.configurationError, c.refused) << name;
    EXPECT_EQ(slave.configurationError, c.refusedAsSlave) << name;
    // A new driver is due at its first call, so a false here comes from configurationError.
    EXPECT_EQ(slave.isTimeToRun(), !c.refusedAsSlave) << name;
    // Both fetches write into one capture, so the line is expected when either driver refuses. The
    // slave's flag covers both, as every serial the plain driver refuses is refused by the slave
    // too.
    EXPECT_EQ(err.find("the meter is not polled") != std::string::npos, c.refusedAsSlave) << name << err;
    // The last case decodes to a string with an escape byte, which must not reach the terminal
    // raw.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << name;
  }
}

TEST_F(ConfigFetchTest, SystemsOneAndThree) {
  result = parsed(R"({"systems":{"system_1_type":"heat","system_3_type":"gvs","system_7_type":"x"}})");
  FetchingDriver d;
  // Fills the fifth entry beforehand to show that a fetch overwrites all six: a system missing
  // from the reply becomes empty instead of keeping an old type.
  d.setSystemType(4, "stale");
  rpcGetConfig(d);
  EXPECT_EQ(d.subsystem_count, 2);
  // system_N_type goes to index N - 1, so system 3 lands at index 2. system_7 has no entry and is
  // not counted, which leaves a count of 2.
  const std::string expected[6] = {"heat", "", "gvs", "", "", ""};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.systemTypes[i], expected[i]) << i;
  BusConfig record;
  rpcGetBusConfig("m", record);
  EXPECT_EQ(record.subsystemCount, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(record.systemTypes[i], expected[i]) << i;
}

// The top-level "speed" wins over the one in "port_params", which is used when the first is 0 or
// missing: 9600 with 19200 gives baud 9600 and code 3, while 0 with 19200 gives 19200 and code 4.
TEST_F(ConfigFetchTest, BusSettings) {
  struct Case {
    const char* result;
    // Code 1 stands for 1200, 2400 and every speed without a code; baud keeps them apart, being 0
    // for the last.
    int32_t speed;
    unsigned baud;
    int32_t parity;
  } cases[] = {
      {R"({"speed":1200})", 1, 1200, 2},
      {R"({"speed":2400,"port_params":{"parity":"E"}})", 1, 2400, 1},
      {R"({"speed":300})", 1, 0, 2},
      {R"({"speed":9600,"port_params":{"speed":19200}})", 3, 9600, 2},
      {R"({"speed":0,"port_params":{"speed":19200}})", 4, 19200, 2},
      {R"({"port_params":{"speed":57600}})", 6, 57600, 2},
      {R"({})", 1, 0, 2},
  };
  for (const Case& c : cases) {
    result = parsed(c.result);
    BusConfig record;
    rpcGetBusConfig("m", record);
    EXPECT_EQ(record.speed, c.speed) << c.result;
    EXPECT_EQ(record.baud, c.baud) << c.result;
    EXPECT_EQ(record.parity, c.parity) << c.result;
  }
  result = parsed(R"({"serial":3,"manufacturer":"vis-t","port_params":{"name":"/dev/ttyS2"}})");
  BusConfig record;
  testing::internal::CaptureStdout();
  rpcGetBusConfig("m", record);
  // The whole output is compared, so this form prints neither request nor reply. With no speed
  // configured the printed value is the fallback code 1.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "serial: 3\nport_name: /dev/ttyS2\nmanufacturer = vis-t\nsubsystem_count = 0\nspeed: 1\n"
            "dev: /dev/ttyS2\ntc_parity: 2\n");
}

TEST_F(ConfigFetchTest, DriverFetchPrintsWhatItRead) {
  result = parsed(R"({"manufacturer":"vis-t","port_params":{"name":"/dev/ttyS3","speed":9600}})");
  FetchingDriver d;
  testing::internal::CaptureStdout();
  rpcGetConfig(d);
  const std::string out = testing::internal::GetCapturedStdout();
  // Ids count up from 1000 for the whole process: this test takes the one it was given,
  // whatever ran before it.
  std::smatch id;
  // The id is taken from the printed request, then the whole expected output is rebuilt around it.
  ASSERT_TRUE(std::regex_search(out, id, std::regex(R"(^Query is: \{"id":(\d+),)")));
  EXPECT_GE(std::stoul(id[1].str()), 1000u);
  const std::string request =
      R"({"id":)" + id[1].str() + R"(,"jsonrpc":"2.0","method":"get_config","params":["na"]})";
  // Calling answer again reproduces the received text byte for byte, as long as result has not
  // changed since the fetch.
  EXPECT_EQ(out, "Query is: " + request + "\nReceived: " + answer(request, result) +
                     "\ntc_sernum: 0\ndev: /dev/ttyS3\nmanufacturer = vis-t\nsubsystem_count = 0\ntc_baud: 3\n"
                     "dev: /dev/ttyS3\ntc_parity: 2\n");
}

TEST_F(ConfigFetchTest, RepliesThatAnswerAnotherRequestEndTheProcess) {
  const char* const replies[] = {
      "",
      "not json",
      "[1]",
      R"({"jsonrpc":"2.0","id":999,"result":{}})",
      R"({"jsonrpc":"2.0","id":"1000","result":{}})",
      R"({"jsonrpc":"1.0","id":1000,"result":{}})",
      R"({"id":1000,"result":{}})",
      R"({"jsonrpc":"2.0","result":{}})",
  };
  for (const char* reply : replies) {
    const std::string text = reply;
    // The handler owns a copy of the reply and ignores the request, so whatever id the text holds
    // stays fixed.
    service.set_handler([text](const std::string&) { return text; });
    FetchingDriver d;
    testing::internal::CaptureStderr();
    // requestExit throws instead of ending the process, so the status can be checked here and the
    // loop goes on.
    EXPECT_EQ(exitStatusOf([&] { rpcGetConfig(d); }), 1) << reply;
    EXPECT_PRED1(saysParseError, testing::internal::GetCapturedStderr()) << reply;
    BusConfig record;
    testing::internal::CaptureStderr();
    EXPECT_EQ(exitStatusOf([&] { rpcGetBusConfig("m", record); }), 1) << reply;
    EXPECT_PRED1(saysParseError, testing::internal::GetCapturedStderr()) << reply;
  }
}

// Without the fixture no service is started. A failed connection counts as nothing received and
// ends like a broken reply, with the same two lines and status 1.
TEST(ConfigFetch, NoServiceEndsTheProcess) {
  // A port nothing listens on.
  syspaths::set_port("HMCONFIG", 1);
  FetchingDriver d;
  testing::internal::CaptureStderr();
  EXPECT_EQ(exitStatusOf([&] { rpcGetConfig(d); }), 1);
  EXPECT_PRED1(saysParseError, testing::internal::GetCapturedStderr());
  syspaths::set_port("HMCONFIG", 0);
}

TEST(ConfigFetch, ReplyReader) {
  Json::Value result;
  // An error reply still answers this request, so it is accepted with a null result, and its
  // settings would read as all missing.
  EXPECT_TRUE(readConfigReply(R"({"jsonrpc":"2.0","id":1000,"error":{"code":-1}})", 1000, &result));
  EXPECT_TRUE(result.isNull());
  // The id is compared as a number: 1000.0 equals 1000.
  EXPECT_TRUE(readConfigReply(R"({"jsonrpc":"2.0","id":1000.0,"result":{"serial":1}})", 1000, &result));
  EXPECT_EQ(settingsFromResult(result).serial, 1u);
  // Nesting this deep must come back as false, without exhausting the stack or letting a parser
  // exception out.
  EXPECT_FALSE(readConfigReply(std::string(100000, '[') + std::string(100000, ']'), 1000, &result));
  EXPECT_EQ(settingsFromResult(Json::Value("text")).serial, 0u);
  // Seventeen characters cover the scheme, the host and the colon; the port after them depends on
  // the configuration.
  EXPECT_EQ(configServiceAddress().substr(0, 17), "http://127.0.0.1:");
}

}  // namespace
