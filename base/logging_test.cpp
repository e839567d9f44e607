/*
 * Checks level filtering, the parent chain, exception text and lazy debug lines through a
 * MemoryHandler that the fixture hangs on the root logger. Loggers live as long as the process and
 * keep the levels and handlers a test gives them, so each fixture test works on a logger name of
 * its own, while the fixture puts the shared root back.
 */
#include "base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace host::log;

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  // A record from any logger climbs to the root while propagation is on, so this one handler sees
  // what the tests log. Each test gets a new fixture object and so starts with an empty `mem`.
  void SetUp() override { get_logger().add_handler(mem); }
  void TearDown() override {
    get_logger().remove_handler(mem);
    get_logger().set_level(WARNING);
  }
  std::shared_ptr<MemoryHandler> mem = std::make_shared<MemoryHandler>();
};

TEST_F(LoggingTest, NamesFormAParentChainUpToTheRoot) {
  Logger& child = get_logger("lt1.sub.leaf");
  ASSERT_NE(child.parent(), nullptr);
  EXPECT_EQ(child.parent()->name(), "lt1.sub");
  EXPECT_EQ(child.parent()->parent()->name(), "lt1");
  EXPECT_EQ(child.parent()->parent()->parent(), &get_logger());
  EXPECT_EQ(&get_logger("root"), &get_logger(""));
  EXPECT_EQ(&get_logger("lt1.sub"), child.parent());
}

TEST_F(LoggingTest, EffectiveLevelIsTheFirstOwnLevelUpTheChain) {
  Logger& parent = get_logger("lt2");
  Logger& child = get_logger("lt2.c");
  struct Case { int root, parent, child, effective; };
  // In the third case the child is unset and the parent holds INFO, so the walk stops at 20 and
  // never reaches the root's DEBUG. In the last, the child's own CRITICAL hides both levels above
  // it.
  for (const Case& c : {Case{WARNING, NOTSET, NOTSET, WARNING}, Case{WARNING, DEBUG, NOTSET, DEBUG},
                        Case{DEBUG, INFO, NOTSET, INFO}, Case{ERROR, DEBUG, CRITICAL, CRITICAL}}) {
    get_logger().set_level(c.root);
    parent.set_level(c.parent);
    child.set_level(c.child);
    EXPECT_EQ(child.effective_level(), c.effective);
  }
}

TEST_F(LoggingTest, RecordsPassTheEffectiveLevelThenEachHandlersLevel) {
  get_logger().set_level(INFO);
  Logger& l = get_logger("lt3");
  auto own = std::make_shared<MemoryHandler>();
  // The logger lets INFO through by the root's level, but this handler drops 20 because it is
  // below its own 40; `mem` stays at NOTSET and takes both records.
  own->set_level(ERROR);
  l.add_handler(own);
  l.debug("dropped");
  l.info("to root only");
  l.error("to both");
  EXPECT_THAT(mem->lines(), ::testing::ElementsAre("INFO to root only", "ERROR to both"));
  EXPECT_THAT(own->lines(), ::testing::ElementsAre("ERROR to both"));
  l.set_propagate(false);
  l.error("own only");
  EXPECT_EQ(mem->count("own only"), 0u);
  EXPECT_EQ(own->count("own only"), 1u);
  EXPECT_EQ(mem->records()[0].name, "lt3");
}

TEST_F(LoggingTest, ExceptionCarriesTypeAndText) {
  Logger& l = get_logger("lt4");
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    l.exception("lookup failed");
  }
  auto recs = mem->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].levelno, ERROR);
  EXPECT_EQ(recs[0].msg, "lookup failed");
  EXPECT_EQ(recs[0].exc_text, "std::out_of_range: index 7");
  // Only the end is compared, because the line begins with the time of logging.
  EXPECT_THAT(format_record(recs[0]), ::testing::EndsWith("lt4 ERROR: lookup failed\nstd::out_of_range: index 7"));
}

TEST_F(LoggingTest, LazyDebugTextIsBuiltOnlyWhenItWouldBeWritten) {
  Logger& l = get_logger("lt5");
  int built = 0;
  auto text = [&] {
    ++built;
    return std::string("costly");
  };
  struct Case { int root, own; bool written; };
  // The last case has an own level of INFO: 20 is above DEBUG, so the text is not built although
  // the root stands at DEBUG.
  for (const Case& c : {Case{WARNING, NOTSET, false}, Case{DEBUG, NOTSET, true},
                        Case{WARNING, DEBUG, true}, Case{DEBUG, INFO, false}}) {
    get_logger().set_level(c.root);
    l.set_level(c.own);
    built = 0;
    mem->clear();
    HOST_LOG_DEBUG(l, text());
    EXPECT_EQ(built, c.written ? 1 : 0);
    EXPECT_EQ(mem->count("costly"), c.written ? 1u : 0u);
  }
}

TEST(LoggingNames, LevelNamesRoundTrip) {
  for (int l : {DEBUG, INFO, WARNING, ERROR, CRITICAL}) EXPECT_EQ(level_from_name(level_name(l)), l);
  EXPECT_EQ(level_from_name("debug"), DEBUG);
  EXPECT_EQ(level_from_name("chatty"), -1);
  EXPECT_EQ(level_name(25), "Level 25");
}

}  // namespace
