/*
 * Checks that a sensor's attributes and its stored record stay in step when the record is fresh,
 * complete, incomplete or absent. Sensors are built with BaseSensor::make(), so the constructor
 * and init() have both run before the first assertion. The tests then compare three views of the
 * outcome: the attributes on the object, the pending record read with record(id), and the
 * confirmed state read with record(id, false) or listed by confirmed(). Log lines serve as
 * evidence too, because init() and serialize() report failures there instead of throwing.
 */
#include "sensors/base_sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensors/testing/hub_fixture.h"
#include "base/pattern.h"

namespace sensors {
namespace {

using ::testing::ElementsAre;
using ::testing::Contains;

// A class with a class-specific record part, with or without the attribute it names.
class IfaceSensor : public BaseSensor {
 public:
  // The attribute is declared in the constructor body, so it exists before make() calls init().
  // Declared later, it would miss the first write or read of the record.
  IfaceSensor(sentrel::ConfigAccess& c, sentrel::SensorHub& h, bool with_attr)
      : BaseSensor(c, h, "iface sensor") {
    if (with_attr) declare_attr("owid", "28.000000000001");
  }
  std::string class_name() const override { return "IfaceSensor"; }

 protected:
  // The null is a placeholder: writing the record replaces it with the attribute "owid" if the
  // sensor has one, and otherwise leaves it null.
  Json::Value template_iface() const override {
    Json::Value t(Json::objectValue);
    t["owid"] = Json::Value();
    return t;
  }
};

class RecordTest : public testing::HubFixture {
 protected:
  // A complete stored record (the fourteen template keys) under `id`, plus `extra`.
  void store_record(const std::string& id, const Json::Value& extra = Json::Value()) {
    // Assigning to a Json::Value copies the shared class template, so the edits below stay local
    // to this record.
    Json::Value r = BaseSensor::template_config();
    r["alias"] = "T1";
    r["group"] = "G";
    r["view"]["name"] = "stored name";
    r["param_rate"] = BaseSensor::default_param_rate();
    r["hysteresis"] = 0.5;
    // The default null adds nothing. An extra key replaces the whole top-level value, so an extra
    // "history" drops the template's own flags instead of merging with them.
    if (extra.isObject())
      for (const auto& k : extra.getMemberNames()) r[k] = extra[k];
    // This write adds nothing to confirmed(), which lets tests check afterwards that the list is
    // empty and blame any entry on the sensor.
    config_->write_config({"sensors", id}, r, true);
  }
};

TEST_F(RecordTest, NewSensorWritesTemplateKeysWithAttributeValuesUnconfirmed) {
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::nullopt);
  // match_start() ties only the beginning of the pattern, so \Z is needed to refuse trailing
  // characters. The fixed 4 and the [89ab] digit are the version and variant marks of a random
  // UUID.
  EXPECT_TRUE(host::match_start(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\Z", s->id()));
  Json::Value r = record(s->id());
  // JsonCpp returns member names sorted, which is why an ordered comparison works. "ifaceSpec" is
  // absent because BaseSensor's template_iface() returns null.
  EXPECT_THAT(r.getMemberNames(),
              ElementsAre("alias", "deviceID", "editable", "enabled", "entrance_delay", "group",
                          "history", "hysteresis", "param_rate", "parent_id", "security_type",
                          "sensor_class", "value_name", "view"));
  EXPECT_EQ(r["alias"], "NON");
  EXPECT_EQ(r["group"], "");
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["security_type"], "service");
  EXPECT_EQ(r["entrance_delay"], 0);
  EXPECT_TRUE(r["sensor_class"].isNull());
  EXPECT_TRUE(r["parent_id"].isNull());
  EXPECT_EQ(r["view"]["name"], "Base sensor");
  EXPECT_EQ(r["param_rate"], BaseSensor::default_param_rate());
  EXPECT_EQ(r["history"], BaseSensor::default_history());
  EXPECT_EQ(r["hysteresis"], 0.0);
  EXPECT_TRUE(r["editable"].isNull() && r["deviceID"].isNull() && r["value_name"].isNull());
  EXPECT_TRUE(record(s->id(), false).isNull());  // pending only
  EXPECT_TRUE(config_->confirmed().empty());
  // A fresh sensor writes its record from the class defaults and has nothing to read back, so the
  // deserializing message must not appear.
  EXPECT_EQ(count_at(host::log::INFO, "Deserializing..."), 0u);
  EXPECT_EQ(s->get_param_rate(), 1.0);
}

TEST_F(RecordTest, ViewDictionaryCarriesTheStoredHistoryFlags) {
  Json::Value extra(Json::objectValue);
  extra["history"]["value"] = true;
  // An integer is used beside a boolean on purpose of the comparison below: JsonCpp treats 1 and
  // true as unequal, so a conversion on the way to the view would show.
  extra["history"]["archive"] = 1;
  store_record("h1", extra);
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::string("h1"));
  EXPECT_EQ(s->get_view_dict()["history"], extra["history"]);
  auto fresh = BaseSensor::make<BaseSensor>(*config_, *hub_, std::nullopt);
  EXPECT_EQ(fresh->get_view_dict()["history"], BaseSensor::default_history());
}

TEST_F(RecordTest, ViewFollowsHistoryFlagsChangedInTheRecord) {
  store_record("h2");
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::string("h2"));
  Json::Value flags(Json::objectValue);
  flags["state"] = false;
  flags["value"] = true;
  // The record changes after init() has loaded it and nobody calls deserialize(), so a view built
  // from the copy loaded at construction would still show the old flags.
  config_->write_config({"sensors", "h2", "history"}, flags, true);
  EXPECT_EQ(s->get_view_dict()["history"], flags);
}

TEST_F(RecordTest, ClassSpecificKeysGoUnderIfaceSpec) {
  auto with = BaseSensor::make<IfaceSensor>(*config_, *hub_, std::nullopt, true);
  Json::Value r = record(with->id());
  EXPECT_EQ(r["ifaceSpec"]["owid"], "28.000000000001");
  // The id lives in the record's path, ["sensors", id], and not in the record itself.
  EXPECT_FALSE(r.isMember("id"));

  // Without the attribute the key is one this sensor does not know: it stays as written.
  auto without = BaseSensor::make<IfaceSensor>(*config_, *hub_, std::nullopt, false);
  EXPECT_TRUE(record(without->id())["ifaceSpec"]["owid"].isNull());
}

TEST_F(RecordTest, SensorWithIdTakesItsSettingsFromTheRecordAndWritesNothing) {
  Json::Value extra(Json::objectValue);
  extra["color"] = "blue";  // names no attribute
  store_record("id-1", extra);
  // Snapshot taken before construction; the equality check further down shows that reading a
  // complete record leaves it untouched.
  const Json::Value before = record("id-1");
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::string("id-1"));
  EXPECT_EQ(s->id(), "id-1");
  EXPECT_EQ(s->alias(), "T1");
  EXPECT_EQ(s->group(), "G");
  EXPECT_EQ(s->get_attr("hysteresis"), 0.5);
  EXPECT_EQ(s->view()["name"], "stored name");
  EXPECT_FALSE(s->has_attr("color"));
  EXPECT_EQ(record("id-1"), before);
  EXPECT_TRUE(config_->confirmed().empty());
  EXPECT_TRUE(lines_at(host::log::WARNING).empty());

  // A later write-back rewrites known keys from the attributes, keeps the unknown key and
  // confirms the record.
  s->set_attr("alias", "T2");
  // serialize() confirms by default, so the result is readable with record(id, false). set_attr()
  // by itself changes only the object.
  s->serialize();
  Json::Value r = record("id-1", false);
  EXPECT_EQ(r["alias"], "T2");
  EXPECT_EQ(r["color"], "blue");
  EXPECT_THAT(config_->confirmed(), ElementsAre(record_path("id-1")));
}

TEST_F(RecordTest, ViewDictionaryCarriesTheRecordsEnabledAndSecurityType) {
  Json::Value extra(Json::objectValue);
  extra["enabled"] = false;
  extra["security_type"] = "24h";
  store_record("id-v", extra);
  auto stored = BaseSensor::make<BaseSensor>(*config_, *hub_, std::string("id-v"));
  Json::Value v = stored->get_view_dict();
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["security_type"], "24h");
  EXPECT_EQ(v["alias"], "T1");
  EXPECT_EQ(v["name"], "stored name");
  // A changed setting shows in the next view; a fresh sensor shows the defaults.
  stored->set_attr("security_type", "none");
  // No serialize() comes before this: the view takes the setting from the attribute, not from the
  // record.
  EXPECT_EQ(stored->get_view_dict()["security_type"], "none");
  auto fresh = BaseSensor::make<BaseSensor>(*config_, *hub_, std::nullopt);
  EXPECT_EQ(fresh->get_view_dict()["enabled"], true);
  EXPECT_EQ(fresh->get_view_dict()["security_type"], "service");
}

TEST_F(RecordTest, RecordLackingTemplateKeysIsReserializedWithoutConfirmation) {
  store_record("id-2");
  Json::Value r = record("id-2");
  // One missing key is enough to trigger regeneration. The expected warnings are a heading
  // followed by one tab-indented line per missing key path.
  r.removeMember("group");
  config_->write_config({"sensors", "id-2"}, r, true);
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::string("id-2"));
  EXPECT_EQ(s->group(), "");  // the class default
  EXPECT_THAT(lines_at(host::log::WARNING),
              ElementsAre("Reserializing id-2 cause attributes regenerated:", "\tgroup"));
  EXPECT_EQ(record("id-2")["group"], "");
  // The stored alias survives because the record is read into the attributes before it is written
  // back. In the reverse order the default "NON" would replace "T1".
  EXPECT_EQ(record("id-2")["alias"], "T1");
  EXPECT_TRUE(config_->confirmed().empty());
}

TEST_F(RecordTest, MissingIfaceSpecIsListedByItsKeys) {
  store_record("id-3");
  // store_record() uses the base template, which has no "ifaceSpec", so the nested key is reported
  // with its full path, joined by " -> ".
  auto s = BaseSensor::make<IfaceSensor>(*config_, *hub_, std::string("id-3"), true);
  EXPECT_THAT(lines_at(host::log::WARNING), Contains("\tifaceSpec -> owid"));
  Json::Value rec = record("id-3");
  // regenerate_config() takes its argument by non-const reference, so it is given a local copy of
  // the record.
  Json::Value paths = s->regenerate_config(rec);
  EXPECT_TRUE(paths.empty());  // the record is complete now
  EXPECT_EQ(rec["ifaceSpec"]["owid"], "28.000000000001");
}

TEST_F(RecordTest, MissingRecordLeavesDefaults) {
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::string("nope"));
  // The requested id is not adopted when reading fails, and no record is created under it.
  EXPECT_EQ(s->id(), "no-id-generated");
  EXPECT_EQ(s->alias(), "NON");
  EXPECT_EQ(count_at(host::log::ERROR,
                     "Unable to deserialize sensor 'Base sensor', case exception (leave defaults)"),
            1u);
  EXPECT_TRUE(record("nope").isNull());
}

TEST_F(RecordTest, NoSensorsNodeFailsTheFirstSerializationOnly) {
  // An empty path addresses the root, so this replaces the whole tree and removes the "sensors"
  // node that new records are written under.
  config_->write_config({}, Json::Value(Json::objectValue), true);
  auto s = BaseSensor::make<BaseSensor>(*config_, *hub_, std::nullopt);
  // The fresh id is assigned before the write, so it remains although the write fails.
  EXPECT_NE(s->id(), "no-id-generated");
  EXPECT_EQ(count_at(host::log::ERROR, "Exception while serializing sensor '" + s->id() + "'!"), 1u);
  EXPECT_TRUE(config_->read_config({"sensors"}, true).isNull());
  // serialize() logs its own failure and lets init() continue, so init()'s message about leaving
  // the defaults must not appear as well.
  EXPECT_EQ(count_at(host::log::ERROR,
                     "Unable to deserialize sensor 'Base sensor', case exception (leave defaults)"),
            0u);
}

}  // namespace
}  // namespace sensors
