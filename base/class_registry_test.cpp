/*
 * Exercises the registry through factories that turn an int into a string, so a found class can be
 * checked by calling what it holds. The fixture gives its tests five registered classes, while the
 * plain tests start from an empty registry. Together they cover exact and pattern look-ups,
 * registration order, cached results, rejected input, and readers that run while another thread
 * registers.
 */
#include "base/class_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

using Registry = ClassRegistry<std::function<std::string(int)>>;

std::vector<std::string> names_of(const std::vector<Registry::ClassPtr>& classes) {
  std::vector<std::string> out;
  for (const auto& c : classes) out.push_back(c->name);
  return out;
}

class ClassRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are neither sorted nor grouped, so a result in registration order cannot be
    // mistaken for a sorted one. Several share a beginning, which separates prefix matches from
    // whole-name matches.
    for (const char* name : {"SensorW1temperature", "EventValueChange", "SensorAnalog",
                             "EventValueChangeExt", "Sensor"}) {
      // The factory keeps only the pointer, which stays valid after the loop because it leads to a
      // string literal.
      registry.register_class(name, std::string("about ") + name,
                              [name](int id) { return std::string(name) + "#" + std::to_string(id); });
    }
  }
  Registry registry;
};

TEST_F(ClassRegistryTest, FindByExactNameAndMake) {
  auto cls = registry.find("SensorAnalog");
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->description, "about SensorAnalog");
  EXPECT_EQ(cls->factory(7), "SensorAnalog#7");
  // A name one letter short and one in other case both miss: find() compares whole names exactly.
  EXPECT_FALSE(registry.find("SensorAnalo"));
  EXPECT_FALSE(registry.find("sensoranalog"));
}

TEST_F(ClassRegistryTest, ClassByRegexpMatchesAtStartInRegistrationOrder) {
  struct Case { const char* pattern; std::vector<std::string> want; };
  // Matching is tied to the start of a name but not to its end. "Analog" therefore finds nothing
  // although SensorAnalog contains it, and "Sensor[\w]+" leaves out plain "Sensor" because it
  // needs one more character.
  const Case cases[] = {
      {"EventValueChange\\Z", {"EventValueChange"}},
      {"EventValueChange", {"EventValueChange", "EventValueChangeExt"}},
      {"Sensor[\\w]+", {"SensorW1temperature", "SensorAnalog"}},
      {"Sensor\\Z", {"Sensor"}},
      {"Analog", {}},
      {".*Change", {"EventValueChange", "EventValueChangeExt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_of(registry.class_by_regexp(c.pattern)), c.want) << c.pattern;
    // A second call (cached) gives the same answer.
    EXPECT_EQ(names_of(registry.class_by_regexp(c.pattern)), c.want) << c.pattern;
  }
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"SensorW1temperature", "EventValueChange",
                                                        "SensorAnalog", "EventValueChangeExt", "Sensor"}));
}

TEST_F(ClassRegistryTest, LaterRegistrationIsSeenByCachedPatterns) {
  // This call caches an empty result; the registration below replaces the snapshot together with
  // its cache, so the same pattern is searched afresh.
  EXPECT_EQ(names_of(registry.class_by_regexp("SensorRelay\\Z")), std::vector<std::string>{});
  registry.register_class("SensorRelay", "relay", [](int) { return std::string("r"); });
  EXPECT_EQ(names_of(registry.class_by_regexp("SensorRelay\\Z")), std::vector<std::string>{"SensorRelay"});
}

TEST_F(ClassRegistryTest, RejectsDuplicateEmptyNameAndEmptyFactory) {
  EXPECT_THROW(registry.register_class("SensorAnalog", "again", [](int) { return std::string(); }),
               std::invalid_argument);
  EXPECT_THROW(registry.register_class("", "none", [](int) { return std::string(); }), std::invalid_argument);
  EXPECT_THROW(registry.register_class("SensorX", "no factory", nullptr), std::invalid_argument);
  // The refused duplicate leaves the first entry in place, and the count stays at five.
  EXPECT_EQ(registry.find("SensorAnalog")->description, "about SensorAnalog");
  EXPECT_EQ(registry.names().size(), 5u);
}

TEST_F(ClassRegistryTest, InvalidOrRunawayPatternThrows) {
  EXPECT_THROW(registry.class_by_regexp("Sensor("), PatternError);
  // Nested repeats can split 40 letters in 2^39 ways, and the "!" keeps each from reaching the
  // end, so the match runs into its limit.
  registry.register_class(std::string(40, 'a') + "!", "long", [](int) { return std::string(); });
  EXPECT_THROW(registry.class_by_regexp("(a+)+$"), MatchLimitError);
}

TEST(ClassRegistry, EmptyRegistryStillRejectsAnInvalidPattern) {
  Registry registry;
  // With no class to match against, the error can only come from the check made ahead of the loop.
  EXPECT_THROW(registry.class_by_regexp("Event("), PatternError);
  EXPECT_TRUE(registry.class_by_regexp("Event\\w+").empty());
  EXPECT_TRUE(registry.names().empty());
  EXPECT_FALSE(registry.find("Event"));
}

TEST(ClassRegistry, LookupsRaceFreeWithRegistration) {
  Registry registry;
  // Registered before the readers start, so an empty result or a missing Sensor0 is always an
  // error.
  registry.register_class("Sensor0", "", [](int) { return std::string("0"); });
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto cls = registry.find("Sensor0");
        if (!cls || cls->factory(0) != "0") ++wrong;
        auto all = registry.class_by_regexp("Sensor\\d+\\Z");
        if (all.empty() || all.front()->name != "Sensor0") ++wrong;
        // Order is registration order in every snapshot a reader sees.
        for (std::size_t i = 0; i < all.size(); ++i)
          if (all[i]->name != "Sensor" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (int i = 1; i < 200; ++i)
    registry.register_class("Sensor" + std::to_string(i), "", [](int) { return std::string(); });
  // Has to come before the joins, since the readers loop until they see it.
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Sensor0 and the 199 added by the loop make 200.
  EXPECT_EQ(registry.class_by_regexp("Sensor\\d+\\Z").size(), 200u);
}

}  // namespace
}  // namespace host
