/*
 * Drives ConfigStore through start-up, tree access, trials and updates on temporary directories,
 * with a fake timer, a recording logger and a live event queue around it. The fixture writes a
 * revision file and a matching startup archive, make_store builds a store on them, and a test
 * compares the running tree, the pending tree and the archive on disk, often with log lines and
 * events as well. Archives have to be written before make_store, because the store loads them
 * while it is constructed. Timers land in a list in order of creation, which is how a test picks
 * the one to fire.
 */
#include "sentrel/confstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "base/pyvalue.h"

namespace sentrel {
namespace {

using testutil::LogCapture;
using testutil::TempRoot;
using ::testing::HasSubstr;

// Goes through the tree parser rather than a plain JSON reader, so literals in the tests obey the
// same rules as configuration text.
Json::Value J(const std::string& text) { return tree_from_json(text); }

// A tree of revision `rev` whose every node tells where it came from.
Json::Value tree_of(const std::string& tag, const Json::Value& rev) {
  // The timeout of 600 is above the accepted minimum of 300, so it is used as it stands. The tftp
  // server and the info node added below are the values that make_store declares protected.
  Json::Value t = J(R"({"system": {"confirmation_timeout": 600}, "snmp": {"readcom": "tormel"},
                        "tftp": {"server": "127.0.0.1"}, "sensors": {}})");
  // rev is a JSON value and not an int, so that a caller can ask for 5, 5.0 or the text "5", which
  // the revision check tells apart.
  t["system"]["config_revision"] = rev;
  t["tag"] = tag;
  // The id differs between copies just as the tag does. A tree tagged "reserved" with the id
  // "startup-id" therefore proves that the protected values were carried over from the startup
  // copy.
  t["info"]["id"] = tag + "-id";
  return t;
}

// Records what the manager hands to the logging facility.
class RecordingLog : public LogFacility {
 public:
  void apply_settings(const Json::Value& settings) override {
    // The call is counted and its argument kept before the throw, so a test can still see what a
    // rejected call was given.
    ++calls;
    last = settings;
    if (fail) throw std::runtime_error("settings rejected");
  }
  int calls = 0;
  Json::Value last;
  bool fail = false;
};

// A confirmation timer in virtual time: it fires only when the test says so.
class FakeTimer : public ConfirmationTimer {
 public:
  FakeTimer(double s, std::function<void()> a) : seconds(s), action(std::move(a)) {}
  void start() override { started = true; }
  void cancel() override { cancelled = true; }
  // True from start until cancellation or the end of the action. While the action itself runs the
  // timer still counts as alive, since done is set only afterwards.
  bool is_alive() const override { return started && !cancelled && !done; }
  // Expiry: runs the action on a thread of its own, as the real timer does.
  void fire() {
    // A timer that was never started or was cancelled ignores its expiry, so a test may fire it to
    // show that nothing happens.
    if (!started || cancelled) return;
    // The join makes the expiry synchronous: when fire returns, the rollback has finished and the
    // test can look at the store without waiting.
    std::thread([this] {
      action();
      done = true;
    }).join();
  }
  double seconds;
  std::function<void()> action;
  // Atomic because done is set on the expiry thread while the flags may be read from another one.
  std::atomic<bool> started{false}, cancelled{false}, done{false};
};

// What the manager owns of a fake timer; the test keeps the timer itself.
class TimerHandle : public ConfirmationTimer {
 public:
  explicit TimerHandle(std::shared_ptr<FakeTimer> t) : t_(std::move(t)) {}
  void start() override { t_->start(); }
  void cancel() override { t_->cancel(); }
  bool is_alive() const override { return t_->is_alive(); }

 private:
  // Ownership is shared with the fixture's list, so a test can still inspect or fire a timer after
  // the store has dropped this handle.
  std::shared_ptr<FakeTimer> t_;
};

// The event queue with its consumer thread, recording the configuration events.
class EventRecorder {
 public:
  EventRecorder() : queue("events") {
    // Runs when the queue delivers an event, while take is called from the test's thread, hence
    // the lock around events.
    auto rec = [this](Message& m) {
      std::lock_guard<std::mutex> g(mu);
      Json::Value e(Json::objectValue);
      e["event"] = m.class_name();
      e["sender"] = m.sender().source_name();
      // Only the done event carries a difference, held in its member `path`. A start event gets no
      // "diff" key at all.
      if (auto* d = dynamic_cast<EventConfigChangeDone*>(&m)) e["diff"] = d->path;
      events.append(e);
      return Json::Value();
    };
    // Both subscriptions are in place before the consumer thread starts, so the thread cannot take
    // an event that nobody records yet. They share one owner and are told apart by the handler
    // names.
    queue.subscribe("ConfigStore", "EventConfigChangeStart", make_handler(this, "start", rec));
    queue.subscribe("ConfigStore", "EventConfigChangeDone", make_handler(this, "done", rec));
    consumer = std::thread([this] {
      while (running) queue.wait();
    });
  }
  ~EventRecorder() {
    // The flag must be cleared before the event is set: a consumer woken first could see running
    // still true, go back to waiting and leave the join hanging. The join must come before the
    // members are destroyed, because the thread uses queue and running.
    running = false;
    queue.event().set();
    consumer.join();
  }
  // Hands out the recorded events and starts a new list under one lock, so a call returns just
  // what came since the previous one. The tests need no waiting here because the store's
  // operations return after their events have been handled.
  Json::Value take() {
    std::lock_guard<std::mutex> g(mu);
    Json::Value out = events;
    events = Json::Value(Json::arrayValue);
    return out;
  }
  // Built on take, so it empties the record too: after names() the differences of those events are
  // gone.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Json::Value& e : take()) out.push_back(e["event"].asString());
    return out;
  }

  MessageQueue queue;
  std::mutex mu;
  Json::Value events{Json::arrayValue};
  std::atomic<bool> running{true};
  std::thread consumer;
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is read as JSON, so the root revision becomes the number 5. It matches the startup
    // tree written next, and the default fixture therefore starts from the startup copy with
    // nothing to repair.
    testutil::write_file(root.path(ConfigStore::SVNVERSION_FILE), "5");
    testutil::write_config_tar(startup_file, tree_of("startup", 5));
  }

  // May be called several times in one test; each call starts a new store over whatever files are
  // on disk at that moment. The timer factory captures the fixture, so the store must not outlive
  // it.
  std::unique_ptr<ConfigStore> make_store() {
    ConfigStore::Options o;
    o.serve_rpc = false;
    // These are the protected paths: the whole info node, and only the server inside tftp. When
    // another tree replaces the local one, the merge puts the old values back at these paths.
    o.not_updatable = {{"info"}, {"tftp", "server"}};
    o.not_updatable_set = true;
    o.timer_factory = [this](double s, std::function<void()> a) {
      auto t = std::make_shared<FakeTimer>(s, std::move(a));
      // The fixture keeps its own reference before the handle goes to the store. The n-th timer
      // the store asks for is thus timers[n - 1], whether or not the store still holds it.
      timers.push_back(t);
      return std::make_unique<TimerHandle>(t);
    };
    return std::make_unique<ConfigStore>(&log, o);
  }
  Json::Value on_disk(const std::string& fixed_path) {
    // A separate storage object reads the archive, so the result shows what was really saved and
    // not the tree that the store keeps in memory.
    ConfigFileStorage st(nullptr, root.path(fixed_path));
    return st.get_config();
  }
  std::vector<std::string> root_errors() {
    std::vector<std::string> out;
    for (const auto& r : rootlog->records()) {
      if (r.levelno >= host::log::ERROR) out.push_back(r.msg);
    }
    return out;
  }

  // Must stay above the three path members, which are computed from it: members are initialised in
  // the order of their declaration.
  TempRoot root;
  const std::string startup_file = root.path(ConfigStartupStorage::FILE_PATH);
  const std::string reserved_file = root.path(ConfigReservedStorage::FILE_PATH);
  const std::string default_file = root.path(ConfigStorageDefault::FILE_PATH);
  // Catches the start-up messages of the root logger. Messages of later operations go to the
  // "confstore" logger, for which the tests open a capture of their own.
  LogCapture rootlog{""};
  RecordingLog log;
  std::vector<std::shared_ptr<FakeTimer>> timers;  // outlive the manager's handles
};

// ------------------------------------------------------------------ start-up

TEST_F(ConfigStoreTest, StartupOutcomeTable) {
  // The revision check compares by value but not across types: 5.0 matches the root revision 5,
  // the text "5" does not. That is why a row below expects the line "wrong svn revision 5 vs root
  // revision 5", in which both sides look alike.
  enum Copy { kMissing, kDamaged, kRev5, kRev5Float, kRev7, kRevText5, kNoRevision };
  struct Case {
    const char* what;
    const char* root_rev;  // content of the revision file; nullptr: no file
    Copy startup, reserved, dflt;
    const char* chosen;  // tag of the tree that becomes running; nullptr: none
    Json::Value revision;
    // True where the startup copy could be read but had the wrong revision: its protected values
    // then move into the chosen tree. A missing or damaged startup copy has none to give, so the
    // chosen tree keeps its own id.
    bool merged;  // carries the startup copy's protected values
    // The copies that are saved again with the chosen tree. Falling back to the reserved copy
    // repairs only the startup file; falling back to the default rewrites the three files, the
    // default one included, as the tree also receives the root revision.
    std::vector<std::string> rewritten;
    std::vector<std::string> errors;  // error lines of the root logger, in order
  } cases[] = {
      {"startup good", "5", kRev5, kMissing, kMissing, "startup", 5, false, {}, {}},
      {"5.0 matches 5", "5", kRev5Float, kMissing, kMissing, "startup", 5.0, false, {}, {}},
      {"bad revision, good reserved", "5", kRev7, kRev5, kMissing, "reserved", 5, true, {"startup"},
       {"config skip cause wrong svn revision 7 vs root revision 5"}},
      {"startup missing", "5", kMissing, kRev5, kMissing, "reserved", 5, false, {"startup"},
       {"config storage startup error: load error [Errno 2] No such file or directory: '" + std::string() +
        "STARTUP'"}},
      {"startup damaged", "5", kDamaged, kRev5, kMissing, "reserved", 5, false, {"startup"},
       {"config storage startup error: check sum error"}},
      {"no copy matches", "5", kRev7, kRevText5, kNoRevision, "default", 5, true,
       {"startup", "reserved", "default"},
       {"config skip cause wrong svn revision 7 vs root revision 5",
        "config skip cause wrong svn revision 5 vs root revision 5",
        "config storage default error: KeyError: 'config_revision'", "invalid config revision"}},
      {"revision file missing", nullptr, kRev5, kRev7, kRev5, "default", Json::Value(), true,
       {"startup", "reserved", "default"},
       {"config skip cause wrong svn revision 5 vs root revision None",
        "config skip cause wrong svn revision 7 vs root revision None",
        "config skip cause wrong svn revision 5 vs root revision None", "invalid config revision"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // make_store is given no directory, so constructing this TempRoot is what points the store at
    // the files of this row, apart from those that SetUp wrote.
    TempRoot r;
    // One capture serves the whole table. Without clearing it, the errors of earlier rows would be
    // compared again with this row's list.
    rootlog->clear();
    if (c.root_rev) testutil::write_file(r.path(ConfigStore::SVNVERSION_FILE), c.root_rev);
    std::map<std::string, std::string> files{{"startup", r.path(ConfigStartupStorage::FILE_PATH)},
                                             {"reserved", r.path(ConfigReservedStorage::FILE_PATH)},
                                             {"default", r.path(ConfigStorageDefault::FILE_PATH)}};
    auto put = [&](const std::string& name, Copy copy) {
      const std::string& f = files[name];
      // Starts from a valid tree of revision 5, so a row differs from a good copy only by the one
      // edit its kind makes in the switch.
      Json::Value t = tree_of(name, 5);
      switch (copy) {
        case kMissing: return;
        case kDamaged:
          // The archive itself is well formed, but "0" is not the checksum of its configuration
          // member. The copy therefore fails with "check sum error" and not with a load error.
          testutil::write_tar(f, {{"board_config.json", "{}"}, {"board_config.json.md5", "0"}});
          return;
        case kRev5: break;
        case kRev5Float: t["system"]["config_revision"] = 5.0; break;
        case kRev7: t["system"]["config_revision"] = 7; break;
        case kRevText5: t["system"]["config_revision"] = "5"; break;
        case kNoRevision: t["system"].removeMember("config_revision"); break;
      }
      testutil::write_config_tar(f, t);
    };
    put("startup", c.startup);
    put("reserved", c.reserved);
    put("default", c.dflt);
    std::map<std::string, std::string> before;
    // Taken before the store starts and compared byte for byte afterwards. For a file that is
    // missing at first, this also shows that start-up did not create one.
    for (auto& f : files) before[f.first] = testutil::read_file(f.second);

    auto store = make_store();
    // An ASSERT follows because the remaining checks compare files and the pending tree with this
    // one, and would say little if the wrong copy had been chosen.
    Json::Value running = store->read_config({});
    ASSERT_EQ(running["tag"].asString(), c.chosen);
    EXPECT_TRUE(host::py_equal(running["system"]["config_revision"], c.revision));
    // Null is checked on its own: without a revision file the running tree must hold null as its
    // revision, not some number left over from the default copy.
    EXPECT_TRUE(running["system"]["config_revision"].isNull() == c.revision.isNull());
    // Tells the two origins apart: for the row with a wrong startup revision the tag is "reserved"
    // while the id is "startup-id".
    EXPECT_EQ(running["info"]["id"].asString(), std::string(c.merged ? "startup" : c.chosen) + "-id");
    // After start-up nothing is pending, so both trees have to be equal.
    EXPECT_TRUE(tree_equal(store->read_config({}, true), running));
    for (auto& f : files) {
      bool rewritten = std::find(c.rewritten.begin(), c.rewritten.end(), f.first) != c.rewritten.end();
      if (rewritten) {
        ConfigFileStorage st(nullptr, f.second);
        EXPECT_TRUE(tree_equal(st.get_config(), running)) << f.first;
      } else {
        EXPECT_EQ(testutil::read_file(f.second), before[f.first]) << f.first;
      }
    }
    std::vector<std::string> errors;
    for (const auto& rec : rootlog->records()) {
      if (rec.levelno < host::log::ERROR) continue;
      std::string m = rec.msg;
      // The load error quotes the full path, which changes with the temporary directory. Replacing
      // it by a fixed word lets the table hold the message.
      size_t at = m.find(files["startup"]);
      if (at != std::string::npos) m.replace(at, files["startup"].size(), "STARTUP");
      errors.push_back(m);
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(rootlog->count("Configuration root svn revision: " + std::string(c.root_rev ? c.root_rev : "None")), 1u);
  }
}

TEST_F(ConfigStoreTest, NoReadableCopyLeavesRunningEmptyAndSkipsTheRest) {
  ::unlink(startup_file.c_str());
  // The constructor does not throw when no copy can be loaded. It logs the failure once and leaves
  // a store whose running tree is null, whose timeout is the default of 1200 and which refuses
  // writes. The logging settings are never handed over, as that step comes after loading.
  auto store = make_store();
  EXPECT_EQ(rootlog->count("Exception while starting configuration manager!"), 1u);
  EXPECT_TRUE(store->read_config({}).isNull());
  EXPECT_EQ(store->confirmation_timeout(), 1200);
  EXPECT_EQ(log.calls, 0);
  EXPECT_FALSE(store->write_config({"x"}, 1));
}

TEST_F(ConfigStoreTest, UnreadableRevisionFileCountsAsNone) {
  // Broken JSON in the revision file has the same effect as a missing file: the revision is null,
  // and the log shows None.
  testutil::write_file(root.path(ConfigStore::SVNVERSION_FILE), "{not json");
  auto store = make_store();
  EXPECT_TRUE(store->svnversion().isNull());
  EXPECT_EQ(rootlog->count("Configuration root svn revision: None"), 1u);
  EXPECT_EQ(rootlog->count(""), 1u);  // the failure itself, with an empty message
}

TEST_F(ConfigStoreTest, ConfirmationTimeoutParsing) {
  // Numbers and numeric texts are accepted, with blanks around the text ignored and a fraction cut
  // off, so 450.9 gives 450. A value below 300 is not raised to 300 but replaced by the default:
  // 299 gives 1200, while 300 stays. A boolean, a list or other text also gives 1200.
  struct Case {
    Json::Value configured;
    int expected;
  } cases[] = {{"600", 600}, {450.9, 450}, {299, 1200}, {300, 300}, {" 900 ", 900},
               {"abc", 1200}, {true, 1200}, {Json::Value(Json::arrayValue), 1200}};
  for (const Case& c : cases) {
    Json::Value t = tree_of("startup", 5);
    t["system"]["confirmation_timeout"] = c.configured;
    testutil::write_config_tar(startup_file, t);
    rootlog->clear();
    // The timeout is worked out while a store starts, so a row needs a new store. This one lives
    // only for the statement, and its log line is checked afterwards.
    EXPECT_EQ(make_store()->confirmation_timeout(), c.expected) << host::py_repr(c.configured);
    EXPECT_EQ(rootlog->count("confirmation timeout = '" + std::to_string(c.expected) + "'"), 1u);
  }
  Json::Value t = tree_of("startup", 5);
  // A missing key ends in the same default as an unusable value.
  t["system"].removeMember("confirmation_timeout");
  testutil::write_config_tar(startup_file, t);
  EXPECT_EQ(make_store()->confirmation_timeout(), 1200);
}

TEST_F(ConfigStoreTest, LoggingSettingsAreHandedOverOnce) {
  Json::Value t = tree_of("startup", 5);
  t["system"]["logsettings"] = J(R"({"confstore": "DEBUG"})");
  testutil::write_config_tar(startup_file, t);
  // The settings are handed over during construction. The later write to the same node changes the
  // tree but does not reach the logging facility again, so the count stays at one.
  auto store = make_store();
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.last, J(R"({"confstore": "DEBUG"})"));
  store->write_config({"system", "logsettings"}, J(R"({"confstore": "ERROR"})"));
  EXPECT_EQ(log.calls, 1);
}

TEST_F(ConfigStoreTest, RejectedLoggingSettingsAreLoggedOnceAndTheManagerWorks) {
  // Has to be set before make_store, because the store calls the facility while it starts.
  log.fail = true;
  Json::Value t = tree_of("startup", 5);
  // Removes the revision, the timeout and the logging settings together. The facility then gets
  // null, its exception is logged and swallowed, and the store still ends up with a tree that can
  // be written and read.
  t.removeMember("system");
  testutil::write_config_tar(startup_file, t);
  auto store = make_store();
  EXPECT_EQ(rootlog->count("Exception while start logger subsystem!"), 1u);
  EXPECT_TRUE(log.last.isNull());
  EXPECT_EQ(store->confirmation_timeout(), 1200);
  EXPECT_TRUE(store->write_config({"tag"}, "after"));
  EXPECT_EQ(store->read_config({"tag"}).asString(), "after");
}

// ------------------------------------------------------------------ tree access

TEST_F(ConfigStoreTest, ReadConfigGivesValuesOrNullWithOneWarning) {
  auto store = make_store();
  // Opened after the store has started, so that the start-up lines do not enter the counts below.
  LogCapture cl("confstore");
  EXPECT_EQ(store->read_config({"system", "confirmation_timeout"}).asInt(), 600);
  EXPECT_EQ(store->read_config({}), store->get_config("running"));
  // A path that does not exist gives null and no exception; the warning in the log is the only
  // sign that tells it from a stored null.
  EXPECT_TRUE(store->read_config({"system", "no_such_key"}).isNull());
  EXPECT_EQ(cl->count("Exception while reading configuration with path ['system', 'no_such_key']"), 1u);
  cl->clear();
  // Now the member exists and holds null. The read gives the same result as for a missing key, but
  // it counts as a success and leaves no warning.
  store->write_config({"tag"}, Json::Value());
  EXPECT_TRUE(store->read_config({"tag"}).isNull());
  EXPECT_EQ(cl->count("Exception while reading configuration with path ['tag']"), 0u);
  EXPECT_EQ(cl->count("read_config ['tag']"), 1u);
}

TEST_F(ConfigStoreTest, WriteConfigTable) {
  // The result says whether the write was acceptable, not whether anything changed: storing 600.0
  // over 600, or null at an absent member, returns true and touches neither tree. An unconfirmed
  // write changes the pending tree only.
  struct Case {
    const char* what;
    ConfigPath path;
    Json::Value value;
    bool confirm;
    bool result;
    bool changes_running;
    bool changes_new;
  } cases[] = {
      {"new member under an existing map", {"system", "hysteresis"}, 2.5, true, true, true, true},
      {"equal value changes nothing", {"system", "confirmation_timeout"}, 600.0, true, true, false, false},
      {"missing key on the way stores nothing", {"system", "none", "x"}, 1, true, false, false, false},
      {"null at a missing member stores nothing", {"system", "absent"}, Json::Value(), true, true, false, false},
      {"into a list element", {"list", 0}, 9, true, false, false, false},
      {"through a text", {"tag", "x"}, 1, true, false, false, false},
      {"unconfirmed", {"tag"}, "pending", false, true, false, true},
      {"whole tree as a list", {}, Json::Value(Json::arrayValue), true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value t = tree_of("startup", 5);
    // Gives the row that writes to index 0 an existing list element, so that the refusal comes
    // from the kind of node and not from a missing key.
    t["list"] = J("[1, 2]");
    testutil::write_config_tar(startup_file, t);
    auto store = make_store();
    LogCapture cl("confstore");
    Json::Value run0 = store->read_config({}), new0 = store->read_config({}, true);
    Json::Value disk0 = on_disk(ConfigStartupStorage::FILE_PATH);
    EXPECT_EQ(store->write_config(c.path, c.value, c.confirm), c.result);
    // A refused write normally logs an exception line. The row with a missing key on the way fails
    // silently, and it is picked out by the first letter of its label: a new row whose label
    // begins with "m" would fall under the same exemption.
    EXPECT_EQ(cl->count("write_config exception"), c.result || c.what[0] == 'm' ? 0u : 1u);
    Json::Value run1 = store->read_config({}), new1 = store->read_config({}, true);
    EXPECT_EQ(!tree_equal(run0, run1), c.changes_running);
    EXPECT_EQ(!tree_equal(new0, new1), c.changes_new);
    // The startup file follows the running tree: a confirmed change is on disk when the call
    // returns, and in the other rows the file keeps its old content.
    EXPECT_TRUE(tree_equal(on_disk(ConfigStartupStorage::FILE_PATH), c.changes_running ? run1 : disk0));
    if (c.changes_running) {
      EXPECT_EQ(run1["modified"].asString().size(), 19u);
      EXPECT_TRUE(host::py_equal(tree_read(run1, c.path), c.value));
    }
    // A pending edit is stamped as well, although neither the running tree nor the file has
    // changed.
    if (c.changes_new) {
      EXPECT_TRUE(new1.isMember("modified"));
    }
  }
}

// `levels` maps nested under "d", with a scalar at the bottom.
Json::Value nested_maps(int levels) {
  // Built from the inside out: nested_maps(0) is the bare scalar and nested_maps(2) is {"d": {"d":
  // 1}}. The moves keep the finished part from being copied again at each level.
  Json::Value v = 1;
  for (int i = 0; i < levels; ++i) {
    Json::Value outer(Json::objectValue);
    outer["d"] = std::move(v);
    v = std::move(outer);
  }
  return v;
}

// Each write may add up to the depth the JSON-RPC reader lets through below the deepest
// existing map: without one limit for the whole tree, a few writes make a startup copy
// that cannot be read back, and the next start would replace it by the reserved copy.
TEST_F(ConfigStoreTest, WritesThatWouldMakeTheTreeTooDeepAreRefusedBeforeAnythingIsStored) {
  auto store = make_store();
  LogCapture cl("confstore");
  // The deepest tree allowed: the root map, "system", then the value's own levels.
  ConfigPath path = {"system", "deep"};
  // The root and "system" take two levels, so a value of kMaxTreeDepth - 2 maps fills the tree
  // exactly to the limit. The write and the read-back from disk must both still work at this
  // depth.
  ASSERT_TRUE(store->write_config(path, nested_maps(kMaxTreeDepth - 2)));
  EXPECT_TRUE(tree_equal(on_disk(ConfigStartupStorage::FILE_PATH), store->read_config({})));

  Json::Value run0 = store->read_config({}), new0 = store->read_config({}, true);
  struct Case {
    const char* what;
    ConfigPath path;
    Json::Value value;
  } cases[] = {
      {"one level too deep beside it", {"system", "deeper"}, nested_maps(kMaxTreeDepth - 1)},
      {"a map below the deepest one", {}, Json::Value(Json::objectValue)},
      {"far deeper than any request may be", {"system", "x"}, nested_maps(250)},
      {"a whole tree too deep", {}, nested_maps(kMaxTreeDepth + 1)},
  };
  // The path of the deepest map.
  for (int i = 0; i < kMaxTreeDepth - 2; ++i) path.push_back("d");
  // After kMaxTreeDepth - 2 steps of "d" the path ends at the scalar inside the last map.
  // Replacing that scalar by a map, even an empty one, adds one level to a full tree. The index
  // relies on this row staying second in the table.
  cases[1].path = path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit holds for pending writes as well, since a confirmation could later carry such a
    // tree into the startup file.
    EXPECT_FALSE(store->write_config(c.path, c.value));
    EXPECT_FALSE(store->write_config(c.path, c.value, false));
    EXPECT_TRUE(tree_equal(store->read_config({}), run0));
    EXPECT_TRUE(tree_equal(store->read_config({}, true), new0));
    EXPECT_TRUE(tree_equal(on_disk(ConfigStartupStorage::FILE_PATH), run0));
  }
  size_t refusals = 0;
  for (const auto& r : cl->records()) {
    if (r.msg.find("write_config refused: a path of") == 0) ++refusals;
  }
  // Four rows, each tried confirmed and unconfirmed, give eight refusals. They have a log line of
  // their own and are not reported as exceptions.
  EXPECT_EQ(refusals, 8u);
}

TEST_F(ConfigStoreTest, WholeTreeWriteAndTheStampPath) {
  auto store = make_store();
  // An empty path stands for the whole tree, so the former nodes disappear, and the store adds its
  // stamp to the new tree before it is shared out.
  EXPECT_TRUE(store->write_config({}, J(R"({"only": 1})")));
  for (const char* name : {"running", "new", "startup"}) {
    Json::Value t = store->get_config(name);
    EXPECT_EQ(t["only"].asInt(), 1) << name;
    EXPECT_EQ(t["modified"].asString().size(), 19u) << name;
  }
  // The write is accepted, but the store sets the stamp itself as part of the change, so the
  // caller's text does not survive.
  EXPECT_TRUE(store->write_config({"modified"}, "written"));
  EXPECT_NE(store->read_config({"modified"}).asString(), "written");
}

TEST_F(ConfigStoreTest, ConfirmPathMakesThePendingValueRunningOnce) {
  auto store = make_store();
  EventRecorder ev;
  // Attached after start-up, so the recorder sees only the events of the operations that follow.
  store->set_events_queue(&ev.queue);
  ASSERT_TRUE(store->write_config({"sensors", "s1"}, J(R"({"alias": "T1"})"), false));
  EXPECT_TRUE(store->read_config({"sensors", "s1"}).isNull());
  // Events belong to switches of the running tree; an edit that stays pending sends none.
  EXPECT_TRUE(ev.take().empty());
  store->confirm_path({"sensors", "s1"});
  EXPECT_EQ(store->read_config({"sensors", "s1", "alias"}).asString(), "T1");
  EXPECT_EQ(on_disk(ConfigStartupStorage::FILE_PATH)["sensors"]["s1"]["alias"].asString(), "T1");
  EXPECT_THAT(ev.names(), ::testing::ElementsAre("EventConfigChangeStart", "EventConfigChangeDone"));
  store->confirm_path({"sensors", "s1"});  // already running: no events
  EXPECT_TRUE(ev.take().empty());
}

TEST_F(ConfigStoreTest, ConfirmPathOfAValueAlreadyRunningStillSavesTheStartupCopy) {
  auto store = make_store();
  EventRecorder ev;
  store->set_events_queue(&ev.queue);
  ASSERT_TRUE(store->write_config({"tag"}, "pending", false));
  // Switching to the "new" storage changes the running tree in memory and saves nothing, which
  // produces the state wanted here: running and pending agree while the file is behind.
  store->set_running(std::string("new"));  // running holds it, the startup copy does not
  // Discards the two events of the switch itself, so the next check sees only what confirm_path
  // sends.
  ev.take();
  store->confirm_path({"tag"});
  EXPECT_TRUE(ev.take().empty());
  EXPECT_EQ(on_disk(ConfigStartupStorage::FILE_PATH)["tag"].asString(), "pending");
}

TEST_F(ConfigStoreTest, ConfirmPathOfAMissingPendingPathChangesNothing) {
  auto store = make_store();
  Json::Value before = store->read_config({});
  store->confirm_path({"tag"});  // present: unchanged
  // Edits the storage behind the store's back, because the normal operations would add a stamp.
  // The cast relies on "new" being a storage in memory.
  ConfigRamStorage& pending = static_cast<ConfigRamStorage&>(store->get_storage("new"));
  // The comma makes the lambda return true whatever removeMember gives back.
  pending.update([](Json::Value& t) { return t.removeMember("tag"), true; });
  // The path is now missing from the pending tree. Confirming it is not a removal: the running
  // tree and the startup file keep their value.
  store->confirm_path({"tag"});
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
  EXPECT_EQ(on_disk(ConfigStartupStorage::FILE_PATH)["tag"].asString(), "startup");
}

// A confirmed write copies the tree once and the three storages share that copy; a storage
// that held something else (an edit still pending in "new") takes the long way, so the
// pending edit never reaches the running or the startup tree.
TEST_F(ConfigStoreTest, ConfirmedWritesShareOneTreeAndKeepPendingEditsOut) {
  auto store = make_store();
  // Returns the shared pointer and not a copy, so the comparisons below ask whether two storages
  // hold the very same tree, which is stricter than having equal content.
  auto tree_of_storage = [&](const char* name) { return store->get_storage(name).get_shared(); };
  ASSERT_TRUE(store->write_config({"sensors", "s1"}, J(R"({"alias": "T1"})")));
  ConstTree shared = tree_of_storage("running");
  EXPECT_EQ(tree_of_storage("new"), shared);
  EXPECT_EQ(tree_of_storage("startup"), shared);
  EXPECT_TRUE(tree_equal(on_disk(ConfigStartupStorage::FILE_PATH), *shared));

  store->confirm_path({"sensors"});  // nothing pending: no tree is replaced
  EXPECT_EQ(tree_of_storage("running"), shared);
  EXPECT_EQ(tree_of_storage("new"), shared);
  EXPECT_EQ(tree_of_storage("startup"), shared);

  // From here on "new" holds a tree of its own, while running and startup still share the earlier
  // one.
  ASSERT_TRUE(store->write_config({"tag"}, "pending", false));
  EXPECT_EQ((*shared)["tag"].asString(), "startup");  // the shared tree itself is never edited
  // The storages no longer agree, so one tree cannot serve the three of them. The new sensor must
  // be put into the pending tree separately; sharing the pending tree instead would carry the
  // unconfirmed tag into the startup file.
  ASSERT_TRUE(store->write_config({"sensors", "s2"}, J(R"({"alias": "T2"})")));
  const Json::Value running = store->read_config({});
  const Json::Value pending = store->read_config({}, true);
  const Json::Value disk = on_disk(ConfigStartupStorage::FILE_PATH);
  for (const Json::Value* t : {&running, &pending, &disk}) {
    EXPECT_EQ((*t)["sensors"]["s1"]["alias"].asString(), "T1");
    EXPECT_EQ((*t)["sensors"]["s2"]["alias"].asString(), "T2");
  }
  EXPECT_EQ(running["tag"].asString(), "startup");
  EXPECT_EQ(disk["tag"].asString(), "startup");
  EXPECT_EQ(pending["tag"].asString(), "pending");
  EXPECT_TRUE(tree_equal(disk, running));
  // The pending edit costs only "new" its share: running and startup hold one common tree again.
  EXPECT_EQ(tree_of_storage("startup"), tree_of_storage("running"));
}

TEST_F(ConfigStoreTest, RemoveConfigTakesOneMemberOutOfEveryStorageWithItsEvents) {
  auto store = make_store();
  ASSERT_TRUE(store->write_config({"sensors", "s1"}, J(R"({"alias": "T1"})")));
  ASSERT_TRUE(store->write_config({"sensors", "s2"}, J(R"({"alias": "T2"})")));
  // Leaves an unrelated edit pending, to show that the removal is applied to that tree and does
  // not replace it by the running one.
  ASSERT_TRUE(store->write_config({"tag"}, "pending", false));
  EventRecorder ev;
  store->set_events_queue(&ev.queue);

  EXPECT_TRUE(store->remove_config({"sensors", "s1"}));
  const Json::Value running = store->read_config({});
  const Json::Value pending = store->read_config({}, true);
  const Json::Value disk = on_disk(ConfigStartupStorage::FILE_PATH);
  for (const Json::Value* t : {&running, &pending, &disk}) {
    EXPECT_EQ((*t)["sensors"], J(R"({"s2": {"alias": "T2"}})"));
  }
  EXPECT_EQ(pending["tag"].asString(), "pending") << "a pending edit elsewhere stays pending";
  EXPECT_EQ(running["tag"].asString(), "startup");
  EXPECT_TRUE(tree_equal(disk, running));
  // One removal uses one stamp for the trees it changes, even though they differ elsewhere.
  EXPECT_EQ(pending["modified"], running["modified"]);

  Json::Value e = ev.take();
  ASSERT_EQ(e.size(), 2u);
  Json::Value removed(Json::arrayValue);  // besides, the stamp changes unless in the same second
  for (const Json::Value& r : e[1]["diff"])
    if (r["path"] != J(R"(["modified"])")) removed.append(r);
  // A removal is reported with status "R" and the old value only; the sibling s2 does not appear
  // in the difference.
  EXPECT_EQ(removed, J(R"([{"status": "R", "path": ["sensors", "s1"], "old_value": {"alias": "T1"}}])"));
}

TEST_F(ConfigStoreTest, RemoveConfigTable) {
  // Unlike a write, a removal that finds nothing returns false. The empty path is refused too, so
  // the whole tree cannot be removed this way.
  struct Case {
    const char* what;
    ConfigPath path;
    bool confirm;
    bool result;
    bool changes_running;
    bool changes_new;
    // Tells the two kinds of refusal apart: a key that is simply absent is a quiet false, while a
    // path through a list or a text logs one exception line.
    size_t failures;  // "remove_config exception" lines
  } cases[] = {
      {"a member of a map", {"sensors", "s1"}, true, true, true, true, 0},
      {"a whole node", {"tftp"}, true, true, true, true, 0},
      {"pending only", {"sensors", "s1"}, false, true, false, true, 0},
      {"a missing member", {"sensors", "s9"}, true, false, false, false, 0},
      {"a key missing on the way", {"none", "s1"}, true, false, false, false, 0},
      {"the empty path", {}, true, false, false, false, 0},
      {"an element of a list", {"list", 0}, true, false, false, false, 1},
      {"through a text", {"tag", "x"}, true, false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value t = tree_of("startup", 5);
    t["list"] = J("[1, 2]");
    // Every row starts from the same three targets: a map member, a list and a text.
    t["sensors"]["s1"] = J(R"({"alias": "T1"})");
    testutil::write_config_tar(startup_file, t);
    auto store = make_store();
    LogCapture cl("confstore");
    Json::Value run0 = store->read_config({}), new0 = store->read_config({}, true);
    Json::Value disk0 = on_disk(ConfigStartupStorage::FILE_PATH);
    EXPECT_EQ(store->remove_config(c.path, c.confirm), c.result);
    EXPECT_EQ(cl->count("remove_config exception"), c.failures);
    Json::Value run1 = store->read_config({}), new1 = store->read_config({}, true);
    EXPECT_EQ(!tree_equal(run0, run1), c.changes_running);
    EXPECT_EQ(!tree_equal(new0, new1), c.changes_new);
    EXPECT_TRUE(tree_equal(on_disk(ConfigStartupStorage::FILE_PATH), c.changes_running ? run1 : disk0));
    // A tree that should not have changed is entered as a null pointer and skipped, so both trees
    // can share one set of checks.
    for (const Json::Value* changed : {c.changes_running ? &run1 : nullptr, c.changes_new ? &new1 : nullptr}) {
      if (!changed) continue;
      // The member has to be gone and not set to null: tree_read throws for a missing key but
      // would return a stored null.
      EXPECT_THROW(tree_read(*changed, c.path), TreeError);
      EXPECT_EQ((*changed)["modified"].asString().size(), 19u);
    }
  }
}

// Several members in one write: one switch with one difference, members already gone
// skipped; nothing at all when none is there or a path is empty.
TEST_F(ConfigStoreTest, RemoveConfigsTakesSeveralMembersInOneWrite) {
  auto store = make_store();
  for (const char* id : {"s1", "s2", "s3"})
    ASSERT_TRUE(store->write_config({"sensors", id}, J(R"({"alias": "T"})")));
  EventRecorder ev;
  store->set_events_queue(&ev.queue);

  // s9 never existed and is passed over without spoiling the call. Two sensors go in a single
  // switch, so two events are expected and not four.
  EXPECT_TRUE(store->remove_configs({{"sensors", "s1"}, {"sensors", "s9"}, {"sensors", "s3"}}));
  const Json::Value disk = on_disk(ConfigStartupStorage::FILE_PATH);
  for (const Json::Value& t : {store->read_config({}), store->read_config({}, true), disk})
    EXPECT_EQ(t["sensors"], J(R"({"s2": {"alias": "T"}})"));
  Json::Value e = ev.take();
  ASSERT_EQ(e.size(), 2u);
  Json::Value removed(Json::arrayValue);
  for (const Json::Value& r : e[1]["diff"])
    if (r["path"] != J(R"(["modified"])")) removed.append(r["path"]);
  EXPECT_EQ(removed, J(R"([["sensors", "s1"], ["sensors", "s3"]])"));

  // The second row names the existing s2 next to an empty path: the call is refused as a whole,
  // and s2 stays. The other rows find nothing to remove, or list no path.
  const std::vector<ConfigPath> nothing[] = {
      {{"sensors", "s1"}, {"sensors", "s9"}}, {{"sensors", "s2"}, {}}, {}};
  for (const auto& paths : nothing) {
    EXPECT_FALSE(store->remove_configs(paths));
    EXPECT_TRUE(store->read_config({"sensors"}).isMember("s2"));
  }
  EXPECT_EQ(ev.take().size(), 0u);

  // Keys are given only for a map. A text and a missing path both yield nullopt, which keeps them
  // apart from a map without members.
  EXPECT_EQ(store->read_config_keys({"sensors"}), std::vector<std::string>{"s2"});
  for (const ConfigPath& no_map : {ConfigPath{"sensors", "s2", "alias"}, ConfigPath{"none"}})
    EXPECT_EQ(store->read_config_keys(no_map), std::nullopt) << path_text(no_map);
}

// A storage that lost the member already (a pending removal) keeps its tree; the others
// still lose it.
TEST_F(ConfigStoreTest, ConfirmedRemovalAfterAPendingOne) {
  auto store = make_store();
  ASSERT_TRUE(store->write_config({"sensors", "s1"}, J(R"({"alias": "T1"})")));
  // Takes s1 out of the pending tree alone; the running tree and the file still have it.
  ASSERT_TRUE(store->remove_config({"sensors", "s1"}, false));
  EXPECT_TRUE(store->read_config({"sensors", "s1"}).isObject());

  // The running tree decides the result. It still had s1, so this returns true although the
  // pending tree had nothing left to lose; the same call at the end returns false.
  EXPECT_TRUE(store->remove_config({"sensors", "s1"}));
  EXPECT_FALSE(store->read_config({"sensors"}).isMember("s1"));
  EXPECT_FALSE(on_disk(ConfigStartupStorage::FILE_PATH)["sensors"].isMember("s1"));
  EXPECT_FALSE(store->read_config({"sensors"}, true).isMember("s1"));
  EXPECT_FALSE(store->remove_config({"sensors", "s1"})) << "gone from the running tree";
}

TEST_F(ConfigStoreTest, ConcurrentWritersLoseNothing) {
  auto store = make_store();
  std::vector<std::thread> writers;
  // The keys differ between threads and rounds, so 4 writers with 10 writes each must leave 40
  // members. If two writes started from the same tree, the later one would drop the other's key
  // and the count would fall short.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < 10; ++i) {
        store->write_config({"sensors", "w" + std::to_string(w) + "_" + std::to_string(i)}, i);
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const char* name : {"running", "new"}) {
    EXPECT_EQ(store->get_config(name)["sensors"].size(), 40u) << name;
  }
  EXPECT_EQ(on_disk(ConfigStartupStorage::FILE_PATH)["sensors"].size(), 40u);
}

TEST_F(ConfigStoreTest, DebugLinesMaskSecrets) {
  auto store = make_store();
  LogCapture cl("confstore");
  // The value is masked when the path itself ends in a secret key. In the next write the secrets
  // sit inside the map, where their values are masked one by one and the key names stay readable.
  store->write_config({"snmp", "readcom"}, "s3cr3t");
  store->write_config({"snmp"}, J(R"({"readcom": "s3cr3t", "writecom": "other"})"));
  EXPECT_EQ(cl->count("write_config ['snmp', 'readcom'] = ***"), 1u);
  EXPECT_EQ(cl->count("write_config ['snmp'] = {'readcom': '***', 'writecom': '***'}"), 1u);
  // The difference logged for a switch also holds the old value, so the former community text
  // "tormel" must be absent as well as the new one. The flag proves that such a line was logged;
  // without one the loop would pass without having tested it.
  bool diff_line = false;
  for (const auto& r : cl->records()) {
    EXPECT_EQ(r.msg.find("s3cr3t"), std::string::npos) << r.msg;
    EXPECT_EQ(r.msg.find("tormel"), std::string::npos) << r.msg;
    if (r.msg.rfind("config diff = ", 0) == 0) diff_line = true;
  }
  EXPECT_TRUE(diff_line);
}

// ------------------------------------------------------------------ switch and events

TEST_F(ConfigStoreTest, SwitchesSendStartThenDoneWithTheDifference) {
  auto store = make_store();
  store->set_running(std::string("new"));  // no queue yet: silent
  EventRecorder ev;
  store->set_events_queue(&ev.queue);
  // An explicit switch is announced even if the trees are equal, in contrast to write_config and
  // confirm_path, which send nothing when the running tree stays as it is.
  store->set_running(std::string("new"));  // equal tree: both events, empty difference
  Json::Value e = ev.take();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["event"].asString(), "EventConfigChangeStart");
  EXPECT_EQ(e[0]["sender"].asString(), "ConfigStore");
  EXPECT_EQ(e[1]["diff"], Json::Value(Json::arrayValue));

  store->write_config({"tag"}, "changed");
  e = ev.take();
  ASSERT_EQ(e.size(), 2u);
  Json::Value diff = e[1]["diff"];
  // The tree loaded at start-up had no stamp, so the first write adds one and the difference has
  // two entries, "modified" ahead of "tag".
  ASSERT_EQ(diff.size(), 2u);  // the stamp is new ("A"), the tag modified
  EXPECT_EQ(diff[0]["status"].asString(), "A");
  EXPECT_EQ(diff[0]["path"], J(R"(["modified"])"));
  EXPECT_EQ(diff[1]["path"], J(R"(["tag"])"));
  EXPECT_EQ(diff[1]["old_value"].asString(), "startup");
  EXPECT_EQ(diff[1]["new_value"].asString(), "changed");

  Json::Value before = store->read_config({});
  // The name is looked up after the start event has gone out, so an unknown storage leaves a start
  // without a done, and the running tree is untouched.
  EXPECT_THROW(store->set_running(std::string("nope")), std::out_of_range);
  EXPECT_THAT(ev.names(), ::testing::ElementsAre("EventConfigChangeStart"));
  EXPECT_TRUE(tree_equal(store->read_config({}), before));
}

TEST_F(ConfigStoreTest, HandlerThatWritesRunsItsOwnEventsNested) {
  auto store = make_store();
  EventRecorder ev;
  store->set_events_queue(&ev.queue);
  std::atomic<int> nested{0};
  ev.queue.subscribe("ConfigStore", "EventConfigChangeDone",
                     make_handler(this, "writer", [&](Message&) {
                       // The counter stops the recursion. The done event of the outer write finds
                       // 0 and writes once; the done event of that inner write finds 1 and does
                       // nothing. The inner write must be able to finish while the outer one is
                       // still waiting for its handlers.
                       if (nested++ == 0) store->write_config({"from_handler"}, 1);
                       return Json::Value();
                     }));
  EXPECT_TRUE(store->write_config({"tag"}, "outer"));
  // Both writes have run, and all four events of both, before the outer write returned.
  EXPECT_EQ(nested.load(), 2);
  EXPECT_EQ(store->read_config({"from_handler"}).asInt(), 1);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "outer");
  EXPECT_EQ(ev.take().size(), 4u);
}

// ------------------------------------------------------------------ storages

TEST_F(ConfigStoreTest, StorageTable) {
  auto store = make_store();
  EXPECT_THROW(store->get_storage("nope"), std::out_of_range);
  // A name always leads to the same storage object, so a reference may be kept between calls.
  EXPECT_EQ(&store->get_storage("running"), &store->get_storage("running"));
  EXPECT_NE(&store->get_storage("running"), &store->get_storage("new"));
  for (const std::string& name : ConfigStore::storage_names()) EXPECT_NO_THROW(store->get_storage(name));
  // get_config gives a copy: editing it must not reach the running tree.
  Json::Value copy = store->get_config("running");
  copy["tag"] = "mine";
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
}

TEST_F(ConfigStoreTest, DiffOfStoragesListsPendingEdits) {
  auto store = make_store();
  store->write_config({"tag"}, "pending", false);
  Json::Value diff = store->get_diff_storage("running", "new");
  // The pending edit also stamped its tree, so the stamp comes first and the tag is the second
  // entry.
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[1]["new_value"].asString(), "pending");
  EXPECT_THROW(store->get_diff_storage("running", "nope"), std::out_of_range);
}

// ------------------------------------------------------------------ trial

TEST_F(ConfigStoreTest, UnconfirmedApplyRollsBackWithEvents) {
  auto store = make_store();
  EventRecorder ev;
  store->set_events_queue(&ev.queue);
  EXPECT_EQ(store->is_confirmed(), Json::Value(true));
  store->write_config({"tag"}, "trial", false);
  // Makes the pending tree running without saving it, and starts the timer with the configured 600
  // seconds.
  store->apply();
  EXPECT_EQ(store->read_config({"tag"}).asString(), "trial");
  EXPECT_EQ(store->is_confirmed(), Json::Value(false));
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0]->seconds, 600);
  // The record holds start and then done, so index 1 is the event with the difference.
  Json::Value applied = ev.take()[1]["diff"];

  timers[0]->fire();
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
  // The rollback touches only the running tree; the edit stays pending and can be applied again.
  EXPECT_EQ(store->read_config({"tag"}, true).asString(), "trial");
  EXPECT_EQ(store->is_confirmed(), Json::Value(true));
  Json::Value e = ev.take();
  ASSERT_EQ(e.size(), 2u);
  Json::Value undo = e[1]["diff"];
  ASSERT_EQ(undo.size(), applied.size());
  // The rollback must undo exactly what apply did: the same number of entries, with old and new
  // value exchanged for the tag.
  for (Json::ArrayIndex i = 0; i < undo.size(); ++i) {
    if (undo[i]["path"] == J(R"(["tag"])")) {
      EXPECT_EQ(undo[i]["old_value"].asString(), "trial");
      EXPECT_EQ(undo[i]["new_value"].asString(), "startup");
    }
  }
}

TEST_F(ConfigStoreTest, ConfirmSavesTheTrialAndCancelsTheRollback) {
  auto store = make_store();
  store->write_config({"tag"}, "trial", false);
  store->apply();
  // Confirming writes the running tree to the startup file, which is also the tree a later
  // rollback would return to.
  store->confirm();
  EXPECT_EQ(store->is_confirmed(), Json::Value(true));
  EXPECT_EQ(on_disk(ConfigStartupStorage::FILE_PATH)["tag"].asString(), "trial");
  timers[0]->fire();  // cancelled: nothing happens
  EXPECT_EQ(store->read_config({"tag"}).asString(), "trial");
}

TEST_F(ConfigStoreTest, FailedConfirmKeepsTheDeadline) {
  auto store = make_store();
  store->write_config({"tag"}, "trial", false);
  store->apply();
  // Puts a non-empty directory where the save needs its temporary file, which makes the save fail
  // without touching the startup file itself.
  testutil::write_file(startup_file + ".tmp/blocker", "x");  // the save cannot happen
  // The trial may end only after a successful save. Here the exception leaves the timer running,
  // so its expiry still restores the tree that is on disk.
  EXPECT_THROW(store->confirm(), ConfigStorageException);
  EXPECT_EQ(store->is_confirmed(), Json::Value(false));
  timers[0]->fire();
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
}

TEST_F(ConfigStoreTest, SecondApplyRestartsTheFullTimeout) {
  auto store = make_store();
  store->write_config({"tag"}, "first", false);
  store->apply();
  store->write_config({"tag"}, "second", false);
  store->apply();
  ASSERT_EQ(timers.size(), 2u);
  // The second apply replaces the timer, so the first deadline can no longer cut the new trial
  // short.
  EXPECT_TRUE(timers[0]->cancelled);
  timers[0]->fire();
  EXPECT_EQ(store->read_config({"tag"}).asString(), "second");
  timers[1]->fire();
  // The rollback goes back to the saved tree and not to "first": applying again does not confirm
  // the trial before it.
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
}

TEST_F(ConfigStoreTest, AnExpiryThatLosesTheRaceToApplyConfirmOrStopRollsNothingBack) {
  auto store = make_store();
  // Each expiry below begins only after its timer was replaced or stopped: its deadline
  // passed while the other operation ran.
  auto late_expiry = [&](size_t i) { std::thread(timers.at(i)->action).join(); };
  store->write_config({"tag"}, "first", false);
  store->apply();
  store->write_config({"tag"}, "second", false);
  store->apply();
  late_expiry(0);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "second");
  store->confirm();
  late_expiry(1);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "second");
  store->write_config({"tag"}, "third", false);
  store->apply();
  // Stopping the timer ends the deadline without saving or reverting, so the running tree keeps
  // "third" although the startup file still holds "second".
  store->stop_confirmation_timer();
  late_expiry(2);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "third");
  // An expiry of the timer in force still rolls back.
  store->apply();
  // The fourth apply created timers[3]. Its expiry returns to "second", the last value that was
  // confirmed, and not to the unconfirmed "third".
  late_expiry(3);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "second");
}

TEST_F(ConfigStoreTest, ConfirmedWriteDuringTrialSurvivesTheRollback) {
  auto store = make_store();
  store->write_config({"tag"}, "trial", false);
  store->apply();
  // A confirmed write during a trial goes into the startup file as well, without taking the
  // trial's tag along. The rollback reads that copy, so this change stays while the tag returns to
  // its saved value.
  store->write_config({"info", "id"}, "kept");
  timers[0]->fire();
  EXPECT_EQ(store->read_config({"info", "id"}).asString(), "kept");
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
}

TEST_F(ConfigStoreTest, RevertWithNewDropsPendingEdits) {
  auto store = make_store();
  LogCapture cl("confstore");
  store->confirm();  // no timer ever: no stop line
  EXPECT_EQ(cl->count("stop confirmation timer"), 0u);
  store->write_config({"tag"}, "trial", false);
  store->apply();
  // With true the pending tree is reset too, unlike the plain rollback on expiry, which leaves the
  // edits pending.
  store->revert(true);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
  EXPECT_EQ(store->read_config({"tag"}, true).asString(), "startup");
  EXPECT_EQ(store->is_confirmed(), Json::Value(true));
  // "new" now shares the running tree: a pending edit must not reach the running one.
  store->write_config({"tag"}, "pending", false);
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");
}

TEST_F(ConfigStoreTest, WithTheRealTimerTheTrialIsOverWhenConfirmRevertOrStopReturns) {
  // Sets no timer factory, so the store uses its real timer with a real thread. The fixture's
  // make_store would put the fake in its place.
  ConfigStore::Options o;
  o.serve_rpc = false;
  o.not_updatable_set = true;
  ConfigStore store(&log, o);
  // The three ways to end a trial take turns, ten rounds each. is_confirmed is asked right after
  // the return, so an operation that left the timer thread alive for a moment would show up in one
  // of the rounds.
  const std::vector<std::function<void()>> ends{[&] { store.confirm(); }, [&] { store.revert(); },
                                                 [&] { store.stop_confirmation_timer(); }};
  for (int i = 0; i < 30; ++i) {
    store.apply();
    ASSERT_EQ(store.is_confirmed(), Json::Value(false)) << i;
    ends[i % ends.size()]();
    ASSERT_EQ(store.is_confirmed(), Json::Value(true)) << i;
  }
}

// ------------------------------------------------------------------ administration

TEST_F(ConfigStoreTest, StorageInfo) {
  auto store = make_store();
  Json::Value info = store->get_storage_info("running");
  // For a storage in memory, size and checksum are those of the tree written out as JSON text, and
  // "modified" is left out as long as the tree has no stamp.
  std::string text = tree_to_json(store->read_config({}));
  EXPECT_EQ(info["size"].asUInt64(), text.size());
  EXPECT_EQ(info["md5"].asString(), md5_hex(text));
  EXPECT_FALSE(info.isMember("modified"));
  store->write_config({"tag"}, "x");
  info = store->get_storage_info("startup");
  // For a storage in a file, the figures are those of the configuration member inside the archive,
  // not of the archive as a whole.
  ArchiveContent c = read_config_archive(startup_file, false);
  EXPECT_EQ(info["size"].asInt64(), c.config_size);
  EXPECT_EQ(info["md5"].asString(), md5_hex(c.config));
  EXPECT_EQ(info["modified"], store->read_config({"modified"}));
  // An unknown name and a known storage whose file does not exist both give an empty object and no
  // exception.
  EXPECT_EQ(store->get_storage_info("nope"), Json::Value(Json::objectValue));
  EXPECT_EQ(store->get_storage_info("reserved"), Json::Value(Json::objectValue));
}

TEST_F(ConfigStoreTest, BackupCopiesTheStartupCopy) {
  auto store = make_store();
  EXPECT_TRUE(store->backup().isNull());
  EXPECT_TRUE(tree_equal(on_disk(ConfigReservedStorage::FILE_PATH), on_disk(ConfigStartupStorage::FILE_PATH)));
  // The error is returned as text: the unknown name in quotes, the way Python prints a KeyError.
  EXPECT_EQ(store->backup("nope"), Json::Value("'nope'"));
}

TEST_F(ConfigStoreTest, UpdateFromUsbRevisionTexts) {
  auto store = make_store();
  const std::string usb = root.path("/mnt/usbflash/config.tar");
  EXPECT_EQ(store->update_from("usb"), Json::Value("usb config not found"));
  Json::Value pending0 = store->read_config({}, true);

  testutil::write_config_tar(usb, tree_of("usb", 7));
  // Without force a different revision stops the update, and a tree without any revision is
  // refused with a text of its own. After both refusals the pending tree is unchanged.
  EXPECT_EQ(store->update_from("usb"),
            Json::Value("Config revision mismatch. Current revision = 5, new revision = 7"));
  Json::Value no_rev = tree_of("usb", 5);
  no_rev["system"].removeMember("config_revision");
  testutil::write_config_tar(usb, no_rev);
  EXPECT_EQ(store->update_from("usb"), Json::Value("Unknown config revision."));
  EXPECT_TRUE(tree_equal(store->read_config({}, true), pending0));

  testutil::write_config_tar(usb, tree_of("usb", 7));
  // Force accepts revision 7 but does not keep it: the pending tree gets the root revision 5, so
  // it will pass the revision check at a later start. The protected id comes from the local tree,
  // and the running tree is not touched.
  EXPECT_TRUE(store->update_from("usb", "new", true).isNull());
  Json::Value pending = store->read_config({}, true);
  EXPECT_EQ(pending["tag"].asString(), "usb");
  EXPECT_EQ(pending["system"]["config_revision"].asInt(), 5);
  EXPECT_EQ(pending["info"]["id"].asString(), "startup-id");  // the local protected value
  EXPECT_EQ(store->read_config({"tag"}).asString(), "startup");

  testutil::write_config_tar(usb, J(R"({"tag": "bare"})"));
  // Force skips the comparison only. The revision still has to be set under "system", so a tree
  // without that node fails with the text of a missing key.
  EXPECT_EQ(store->update_from("usb", "new", true), Json::Value("KeyError: 'system'"));
}

TEST_F(ConfigStoreTest, UpdateFromUsbOfTheRootRevisionPreparesOnlyThePendingTree) {
  auto store = make_store();
  Json::Value running0 = store->read_config({});
  Json::Value disk0 = on_disk(ConfigStartupStorage::FILE_PATH);
  // The revision 5.0 equals the root revision 5, so no force is needed here.
  Json::Value usb_tree = tree_of("usb", 5.0);
  usb_tree["tftp"]["server"] = "192.0.2.1";
  testutil::write_config_tar(root.path("/mnt/usbflash/config.tar"), usb_tree);

  EXPECT_TRUE(store->update_from("usb").isNull());
  Json::Value pending = store->read_config({}, true);
  EXPECT_EQ(pending["tag"].asString(), "usb");
  EXPECT_EQ(pending["info"]["id"].asString(), "startup-id");       // protected: kept
  EXPECT_EQ(pending["tftp"]["server"].asString(), "127.0.0.1");    // protected: kept
  EXPECT_TRUE(tree_equal(store->read_config({}), running0));
  EXPECT_TRUE(tree_equal(on_disk(ConfigStartupStorage::FILE_PATH), disk0));

  // Another storage to update: its own old tree must be readable first.
  EXPECT_EQ(store->update_from("usb", "reserved").asString().rfind("load error ", 0), 0u);
  ASSERT_TRUE(store->backup().isNull());
  EXPECT_TRUE(store->update_from("usb", "reserved").isNull());
  EXPECT_EQ(on_disk(ConfigReservedStorage::FILE_PATH)["tag"].asString(), "usb");
}

TEST_F(ConfigStoreTest, MergeLogsPathsItCannotRestore) {
  auto store = make_store();
  LogCapture cl("confstore");
  Json::Value fresh = J(R"({"info": {"id": "new"}, "tftp": {"server": "x"}})");
  // The new tree is changed in place. info is restored from the old one; the old tree has no tftp
  // node, so the new server value stays and the path is logged, without stopping the merge.
  store->merge_configs(J(R"({"info": {"id": "old"}})"), fresh);
  EXPECT_EQ(fresh["info"]["id"].asString(), "old");
  EXPECT_EQ(fresh["tftp"]["server"].asString(), "x");
  EXPECT_EQ(cl->count("cant restore ['tftp', 'server']"), 1u);
}

}  // namespace
}  // namespace sentrel
