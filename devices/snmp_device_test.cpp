// Unit tests of the SNMP device objects without an agent: settings and session keywords,
// the saving of fetched values, the grouping into requests, membership, and the manager's
// look-ups.
#include <gtest/gtest.h>

#include "devices/snmp_dev_manager.h"
#include "devices/snmp_device.h"
#include "devices/testing/device_fixture.h"
#include "devices/testing/snmp_sensor.h"

namespace devices {
namespace {

using testing::J;

using testing::FakeSnmpSensor;

// The tag is spliced into JSON text unescaped, so it must hold no quote or backslash. The binding
// gets a tag but no type, which is enough for batching and for saving values; a SET of such a
// sensor fails, and SnmpSet relies on that.
std::shared_ptr<FakeSnmpSensor> sensor(const std::string& id, const std::string& tag = "1.3.6.1") {
  return std::make_shared<FakeSnmpSensor>(id, "dev", J(R"({"tag": ")" + tag + R"("})"));
}

// The community, pass phrase and user name checks hold only while the module defaults have their
// shipped values, so a test that changes those defaults has to put them back.
TEST(SnmpDeviceSettings, DefaultsOfAMinimalEntry) {
  auto d = std::make_shared<SNMPPollingThread>(J(R"({"host": "10.0.0.5", "polling_period": 30})"));
  const SnmpSessionConfig r = d->session_config();
  const SnmpSessionConfig w = d->session_config(true);
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.DestHost, "10.0.0.5");
  EXPECT_EQ(r.Community, "tormel");
  // The setting is in seconds and the session takes microseconds: 660 * 1,000,000 = 660,000,000.
  EXPECT_EQ(r.Timeout, 660000000);
  EXPECT_EQ(r.Retries, 2);
  EXPECT_EQ(r.SecLevel, "authPriv");
  EXPECT_EQ(r.AuthProto, "SHA");
  EXPECT_EQ(r.PrivProto, "AES");
  EXPECT_EQ(r.AuthPass, "KrimsonDoveGate7x1");
  EXPECT_EQ(r.PrivPass, "WintergrovePeak42z");
  EXPECT_EQ(r.SecName, "tarnix");
  EXPECT_EQ(w.Version, 1);
  EXPECT_EQ(w.Community, "quenday");
  // Only version and community differ between reading and writing.
  EXPECT_EQ(w.Timeout, r.Timeout);
  EXPECT_EQ(w.SecName, r.SecName);
  EXPECT_EQ(d->varlist_len(), 1);
  EXPECT_EQ(d->get_name(), "SNMP(10.0.0.5)");
  EXPECT_FALSE(d->stop_flag());
}

TEST(SnmpDeviceSettings, Table) {
  struct Case {
    const char* conf;
    long read_version, write_version;
    // 64 bits wide because 7200 seconds make 7,200,000,000 microseconds, past the 2,147,483,647 a
    // signed 32-bit number can hold.
    int64_t timeout;
    const char* name;
  };
  // The write version follows snmp_version unless snmp_set_version is given, and setting the
  // latter alone leaves reading at 1. The 0.25 row needs the multiplication done before the
  // conversion to an integer: cutting to whole seconds first would give 0 instead of 250000. An
  // empty device_name counts as given, so only a missing key yields the SNMP(host) form.
  const Case cases[] = {
      {R"({"host": "h", "polling_period": 1, "snmp_version": 3})", 3, 3, 660000000, "SNMP(h)"},
      {R"({"host": "h", "polling_period": 1, "snmp_set_version": 2})", 1, 2, 660000000, "SNMP(h)"},
      {R"({"host": "h", "polling_period": 1, "snmp_version": 2, "snmp_set_version": 1})", 2, 1,
       660000000, "SNMP(h)"},
      {R"({"host": "h", "polling_period": 1, "timeout": 5})", 1, 1, 5000000, "SNMP(h)"},
      {R"({"host": "h", "polling_period": 1, "timeout": 0.25})", 1, 1, 250000, "SNMP(h)"},
      // Beyond a 32-bit long: kept whole here, clamped only by the session.
      {R"({"host": "h", "polling_period": 1, "timeout": 7200})", 1, 1, 7200000000LL, "SNMP(h)"},
      {R"({"host": "h", "polling_period": 1, "device_name": ""})", 1, 1, 660000000, ""},
      {R"({"host": "h", "polling_period": 1, "device_name": "UPS"})", 1, 1, 660000000, "UPS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    auto d = std::make_shared<SNMPPollingThread>(J(c.conf));
    EXPECT_EQ(d->session_config(false).Version, c.read_version);
    EXPECT_EQ(d->session_config(true).Version, c.write_version);
    EXPECT_EQ(d->timeout(), c.timeout);
    EXPECT_EQ(d->get_name(), c.name);
  }
}

TEST(SnmpDeviceSettings, ConfiguredSecretsAndChangedDefaults) {
  auto d = std::make_shared<SNMPPollingThread>(
      J(R"({"host": "h", "polling_period": 1, "readcom": "r", "writecom": "w",
            "AuthPass": "a-pass-phrase", "PrivPass": "p-pass-phrase", "SecName": "u",
            "SecLevel": "authNoPriv", "AuthProto": "MD5", "PrivProto": "DES", "retries": 0})"));
  EXPECT_EQ(d->session_config().Community, "r");
  EXPECT_EQ(d->session_config(true).Community, "w");
  EXPECT_EQ(d->session_config().AuthPass, "a-pass-phrase");
  EXPECT_EQ(d->session_config().SecLevel, "authNoPriv");
  // A configured 0 is kept; treating it as missing would bring back the default of 2.
  EXPECT_EQ(d->session_config().Retries, 0);

  // The defaults are shared by the whole process, so the old set is saved here and restored before
  // the expectations. The device is built between the two calls and must still show the site
  // values afterwards, which proves that it copies the defaults when constructed and does not look
  // them up for each session. The write community was not changed in the site set, so it stays the
  // shipped one.
  const SnmpDeviceDefaults old = snmp_device_defaults();
  SnmpDeviceDefaults site;
  site.readcom = "site-read";
  site.SecName = "site-user";
  set_snmp_device_defaults(site);
  auto e = std::make_shared<SNMPPollingThread>(J(R"({"host": "h", "polling_period": 1})"));
  set_snmp_device_defaults(old);
  EXPECT_EQ(e->session_config().Community, "site-read");
  EXPECT_EQ(e->session_config().SecName, "site-user");
  EXPECT_EQ(e->session_config(true).Community, "quenday");
}

TEST(SnmpDeviceSettings, MissingRequiredKeysAndWrongNumbersFail) {
  testing::LogCapture log("snmpdevices");
  EXPECT_THROW(SNMPPollingThread(J(R"({"polling_period": 1})")), KeyError);
  EXPECT_THROW(SNMPPollingThread(J(R"({"host": "h"})")), KeyError);
  EXPECT_THROW(SNMPPollingThread(J(R"({"host": "h", "polling_period": 1, "timeout": "x"})")),
               std::invalid_argument);
  // A fractional list size is refused, not cut down to 2.
  EXPECT_THROW(SNMPPollingThread(J(R"({"host": "h", "polling_period": 1, "varlist": 2.5})")),
               std::invalid_argument);
  // One line for each of the four failed constructions: the init line has to be logged before the
  // settings are read, or a bad entry would leave no trace of the attempt.
  EXPECT_EQ(log->count("SNMPPollingThread init"), 4u);
}

// No thread exists here, so stop() must cope with having nothing to wake or hand over, and a
// second call must change nothing.
TEST(SnmpDeviceSettings, StopTwiceOrBeforeStartOnlySetsTheFlag) {
  auto d = std::make_shared<SNMPPollingThread>(J(R"({"host": "h", "polling_period": 1})"));
  d->stop();
  d->stop();
  EXPECT_TRUE(d->stop_flag());
}

TEST(SnmpSessionOpen, RejectsUnknownVersionAndSecurity) {
  // The constructor accepts these entries; the refusal comes from get_session(). The device is
  // local to the lambda, so a returned session is destroyed after the device that opened it.
  auto open = [](const char* conf) {
    auto d = std::make_shared<SNMPPollingThread>(J(conf));
    return d->get_session();
  };
  EXPECT_THROW(open(R"({"host": "127.0.0.1:9", "polling_period": 1, "snmp_version": 4})"),
               SnmpError);
  EXPECT_THROW(open(R"({"host": "127.0.0.1:9", "polling_period": 1, "snmp_version": 3,
                        "SecLevel": "sortOfPriv"})"),
               SnmpError);
  EXPECT_THROW(open(R"({"host": "127.0.0.1:9", "polling_period": 1, "snmp_version": 3,
                        "AuthProto": "CRC"})"),
               SnmpError);
  // Opening succeeds although no agent takes part, so this checks only that the settings are
  // accepted.
  EXPECT_NO_THROW(open(R"({"host": "127.0.0.1:9", "polling_period": 1, "snmp_version": 2})"));
}

TEST(SnmpSensorVar, SaveValueTable) {
  struct Case {
    std::optional<std::string> val;
    Json::Value expected;
  };
  // Built from a count and a character, because a string made from the literal "\0" would end at
  // the NUL and be empty.
  const std::string nul(1, '\0');
  // The test for an empty value comes before the stripping: a missing or empty value becomes
  // "n/a", while two NULs are not empty at first and end up as "". Only NULs at the ends go;
  // spaces and a NUL between other characters stay.
  const Case cases[] = {
      {std::nullopt, "n/a"},
      {std::string(), "n/a"},
      {"12.5" + nul, "12.5"},
      {nul + "12.5" + nul + nul, "12.5"},
      {nul + nul, ""},
      {" 12 ", " 12 "},
      {"1" + nul + "2", "1" + nul + "2"},
      {"42", "42"},
  };
  for (const Case& c : cases) {
    // A new sensor for each case, so that values()[0] is the value saved by this case.
    auto s = sensor("s");
    SNMPSensorVar v(s);
    v.val = c.val;
    v.save_value();
    ASSERT_EQ(s->values().size(), 1u);
    EXPECT_EQ(s->values()[0], c.expected) << (c.val ? *c.val : "None");
  }
}

TEST(SnmpSensorVar, SensorFieldsWinOverTheCallers) {
  auto s = std::make_shared<FakeSnmpSensor>(
      "s", "dev", J(R"({"tag": "1.3.6.1.4.1.32473.1", "iid": 0, "val": "own", "type": "INTEGER"})"));
  SNMPSensorVar v(s, J(R"({"val": "given", "tag": "ignored"})"));
  EXPECT_EQ(v.tag, "1.3.6.1.4.1.32473.1");
  // The numeric iid 0 turns into the text "0" and is not dropped as if it were unset.
  EXPECT_EQ(v.iid, "0");
  EXPECT_EQ(v.val, std::optional<std::string>("own"));
  EXPECT_EQ(v.type, "INTEGER");
  auto t = sensor("t");
  SNMPSensorVar w(t, J(R"({"val": 7})"));
  EXPECT_EQ(w.val, std::optional<std::string>("7"));  // a field only the caller gives stays
}

// Three separate ways to fail: a field the binding does not know, an error thrown by the sensor
// itself, which passes through with its own type, and a sensor without an SnmpSensor side.
TEST(SnmpSensorVar, RefusesUnknownFieldsAndFailingSensors) {
  auto s = std::make_shared<FakeSnmpSensor>("s", "dev", J(R"({"tag": "1.3", "colour": "red"})"));
  EXPECT_THROW(SNMPSensorVar v(s), std::invalid_argument);
  auto f = sensor("f");
  f->fail_conf = true;
  EXPECT_THROW(SNMPSensorVar v(f), std::runtime_error);
  auto plain = std::make_shared<testing::FakeSensor>("p", "dev", Json::Value());
  EXPECT_THROW(SNMPSensorVar v(plain), std::invalid_argument);
}

TEST(SnmpRegroup, Table) {
  struct Case {
    int n;
    long long size;
    std::vector<size_t> groups;  // sizes; empty with `fails` for a refused size
    bool fails;
  };
  // For 7 by 3 the groups start at 0, 3 and 6, leaving one item for the last. For 4 by 10 the
  // length is capped at the count, giving one group of 4. The size is checked before the count, so
  // 0 by 0 throws where 0 by 3 gives no groups. It is also checked before the cast to size_t,
  // where -3 would turn into a huge length and pass as one group.
  const Case cases[] = {
      {7, 3, {3, 3, 1}, false}, {6, 3, {3, 3}, false}, {3, 1, {1, 1, 1}, false},
      {4, 10, {4}, false},      {0, 3, {}, false},     {0, 0, {}, true},
      {5, 0, {}, true},         {6, -3, {}, true},     {5, -3, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.size));
    std::vector<int> items;
    for (int i = 0; i < c.n; ++i) items.push_back(i);
    if (c.fails) {
      EXPECT_THROW(regroup(items, c.size), std::invalid_argument);
      continue;
    }
    const auto groups = regroup(items, c.size);
    std::vector<size_t> sizes;
    std::vector<int> flat;
    for (const auto& g : groups) {
      sizes.push_back(g.size());
      flat.insert(flat.end(), g.begin(), g.end());
    }
    EXPECT_EQ(sizes, c.groups);
    EXPECT_EQ(flat, items);  // every item once, in order
  }
}

TEST(SnmpBatching, ListsFollowMembershipAndRefuseABadSize) {
  auto d = std::make_shared<SNMPPollingThread>(J(R"({"host": "h", "polling_period": 1, "varlist": 3})"));
  std::vector<std::shared_ptr<FakeSnmpSensor>> ss;
  for (int i = 0; i < 7; ++i) {
    ss.push_back(sensor("s" + std::to_string(i), "1.3.6.1." + std::to_string(i)));
    d->add_sensor(ss.back());
  }
  d->add_sensor(ss[0]);  // a member once
  auto lists = d->get_var_lists();
  // Seven members by three give 3, 3 and 1; an eighth from the repeated add would make the last
  // list 2 long. This is an ASSERT because the lines below index into the lists.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[2].size(), 1u);
  EXPECT_EQ(lists[0][0]->sensor(), ss[0]);
  EXPECT_EQ(lists[2][0]->tag, "1.3.6.1.6");
  std::vector<std::string> tags;  // every member once, in join order, each with its own binding
  for (const VarList& l : lists)
    for (const SensorVarPtr& v : l) tags.push_back(v->sensor()->text() + "=" + v->tag);
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) expected.push_back(ss[i]->text() + "=1.3.6.1." + std::to_string(i));
  EXPECT_EQ(tags, expected);
  EXPECT_EQ(d->get_var_list().size(), 7u);
  d->remove_sensor(ss[3]);
  d->remove_sensor(ss[3]);  // not a member: nothing happens
  EXPECT_EQ(d->get_var_list().size(), 6u);
  // A sensor whose binding cannot be built fails the whole call; the lock is free after.
  ss[5]->fail_conf = true;
  EXPECT_THROW(d->get_var_lists(), std::runtime_error);
  d->remove_sensor(ss[5]);
  // Five members are left after s3 and s5 are gone, grouped as 3 and 2.
  EXPECT_EQ(d->get_var_lists().size(), 2u);

  // The constructor takes these sizes and only the grouping refuses them, even with no sensor
  // bound yet. get_var_list() does not group, so it still works on the same device.
  for (const char* size : {"0", "-2"}) {
    auto z = std::make_shared<SNMPPollingThread>(
        J(std::string(R"({"host": "h", "polling_period": 1, "varlist": )") + size + "}"));
    EXPECT_THROW(z->get_var_lists(), std::invalid_argument);
    z->add_sensor(ss[0]);  // the lock is free
    EXPECT_EQ(z->get_var_list().size(), 1u);
  }
}

TEST(SnmpSet, ABindingThatCannotBeBuiltFailsInsideTheGuard) {
  testing::LogCapture log("snmpdevices");
  auto d = std::make_shared<SNMPPollingThread>(J(R"({"host": "127.0.0.1:9", "polling_period": 1})"));
  auto s = sensor("s");
  s->fail_conf = true;
  // set_value() catches the failure and logs it, so nothing reaches the caller; the log line and
  // the absence of a saved value are the only signs of it.
  d->set_value(s, Json::Value(5));
  EXPECT_EQ(log->count("SNMP SET exception"), 1u);
  EXPECT_TRUE(s->values().empty());  // not read back
  d->add_sensor(s);                  // the lock is free
  // A binding without a type cannot be sent either.
  auto t = sensor("t", "1.3.6.1.4.1.32473.9.1");
  d->set_value(t, Json::Value(5));
  // The count runs on from the first failure, so this second SET has added exactly one line.
  EXPECT_EQ(log->count("SNMP SET exception"), 2u);
  EXPECT_TRUE(t->values().empty());
}

class SnmpManagerTest : public testing::DeviceFixture {
 protected:
  // The hour-long period keeps a second polling cycle from falling within the test.
  Json::Value initial_tree() override {
    return J(R"({"system": {"config_revision": 5}, "sensors": {},
                 "devices": {"snmp_manager": {"devices": {
                   "d1": {"host": "127.0.0.1:9", "polling_period": 3600}}}}})");
  }
};

TEST_F(SnmpManagerTest, LooksUpDevicesAndReportsUnknownOnes) {
  testing::LogCapture log("snmpdevices");
  auto m = std::make_shared<SNMPDevManager>(*service_);
  EXPECT_EQ(log->count("SNMPManager init"), 1u);
  service_->add_manager(m);
  service_->start();
  // Checked with ASSERT because the rest of the test looks up "d1" and uses the result directly.
  ASSERT_EQ(m->devices()->size(), 1u);
  auto s = std::make_shared<FakeSnmpSensor>("s", "d1", J(R"({"tag": "1.3.6.1"})"));
  m->register_sensor(s);
  EXPECT_EQ(m->device("d1")->sensors().size(), 1u);
  auto ghost = std::make_shared<FakeSnmpSensor>("g", "nowhere", J(R"({"tag": "1.3.6.1"})"));
  m->register_sensor(ghost);  // reported by the base; no device changes
  EXPECT_EQ(m->device("d1")->sensors().size(), 1u);

  // An unknown device is only logged by set_value(), while immidiate_update() lets the KeyError
  // out to its caller. The line is expected as soon as the call returns, so the look-up must be
  // done before any work goes to a SET thread.
  m->set_value(ghost, Json::Value(1));
  EXPECT_EQ(log->count("snmp set error"), 1u);
  EXPECT_THROW(m->immidiate_update(std::static_pointer_cast<DeviceSensor>(ghost)), KeyError);
  // This sensor names an existing device but has no SnmpSensor side, so it cannot say which SNMP
  // device to write through and ends in the same logged error.
  auto plain = std::make_shared<testing::FakeSensor>("p", "d1", Json::Value());
  m->set_value(plain, Json::Value(1));
  EXPECT_EQ(log->count("snmp set error"), 2u);
}

}  // namespace
}  // namespace devices
