// The configuration manager's JSON-RPC endpoint driven with curl: the whole trial cycle,
// and the monitor program serving its shipped default configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "tests/integration/confstore/peers.h"

namespace {

using namespace std::chrono_literals;
using confstore_it::rpc;
using sentrel::ConfigStore;
using sentrel::testutil::TempRoot;

// Drives a ConfigStore through its loopback JSON-RPC port, first inside the test process and then
// inside the monitor program. In the first test a write changes the new configuration, apply makes
// it the running one and asks for a confirmation timer, and either that timer or a confirm call
// ends the trial. Gate and GatedTimer replace the clock, so the time-out fires when the test opens
// the gate. A consumer thread serves the event queue meanwhile, which lets the change events be
// counted. The second test runs the monitor as a child process and queries it with the same calls.
Json::Value TreeOf(const std::string& t) { return sentrel::tree_from_json(t); }

// When the confirmation time-out runs out is up to the test (virtual time): a timer runs
// its action on a thread of its own once the test opens the gate, unless cancelled first.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(mu);
    is_open = true;
    cv.notify_all();
  }
  // Needs no notify, because closing cannot make a waiting timer's condition true.
  void close() {
    std::lock_guard<std::mutex> g(mu);
    is_open = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool is_open = false;
};

class GatedTimer : public sentrel::ConfirmationTimer {
 public:
  GatedTimer(Gate& gate, std::function<void()> action)
      : state_(std::make_shared<State>(gate, std::move(action))) {}
  // Cancelling first wakes a thread still waiting at the gate, so the join cannot hang on a closed
  // gate. If the action is already running, the join waits for it to finish. A thread cannot join
  // itself, hence the detach when the action destroys its own timer.
  ~GatedTimer() override {
    cancel();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the action dropped its own timer
    else
      thread_.join();
  }
  void start() override {
    // The thread keeps its own reference to the state, which therefore outlives the timer object
    // after a detach.
    std::shared_ptr<State> st = state_;
    // Set before the thread exists, so is_alive does not depend on the thread having been
    // scheduled yet.
    st->alive = true;
    thread_ = std::thread([st] {
      {
        std::unique_lock<std::mutex> l(st->gate.mu);
        // The condition is tested before sleeping, so a gate opened or a cancel made before the
        // thread got here is not missed. When both hold, the check below lets the cancel win.
        st->gate.cv.wait(l, [&] { return st->gate.is_open || st->cancelled; });
        if (st->cancelled) {
          st->alive = false;
          return;
        }
      }
      // Runs with the gate's mutex released: the action may destroy this timer, and its destructor
      // takes the same mutex in cancel.
      st->action();
      st->alive = false;
    });
  }
  // Stops the action only while the thread is still waiting; once the wait has ended with the gate
  // open, a cancel comes too late. Calling it again is harmless, as the destructor does after an
  // explicit cancel.
  void cancel() override {
    std::lock_guard<std::mutex> g(state_->gate.mu);
    state_->cancelled = true;
    state_->gate.cv.notify_all();
  }
  bool is_alive() const override { return state_->alive; }

 private:
  struct State {
    State(Gate& g, std::function<void()> a) : gate(g), action(std::move(a)) {}
    // Held by reference, so the gate must outlive its timers; the test declares it before the
    // store that receives them.
    Gate& gate;
    std::function<void()> action;
    bool cancelled = false;  // under gate.mu
    std::atomic<bool> alive{false};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

TEST(JsonRpcTrial, ApplyRollbackConfirmOverLoopback) {
  TempRoot root;
  sentrel::testutil::write_file(root.path(ConfigStore::SVNVERSION_FILE), "2");
  sentrel::testutil::write_config_tar(root.path("/mnt/config/startup_config.tar"),
                                      TreeOf(R"({"system": {"config_revision": 2}, "tag": "startup"})"));
  ConfigStore::Options o;
  // Zero leaves the choice of a free port to the system; the real number is read back below.
  o.rpc_port = 0;
  std::atomic<int> timeouts_requested{0};
  Gate deadline;
  o.timer_factory = [&](double seconds, std::function<void()> action) {
    // The startup tree written above sets no confirmation time-out, so the 1200 seconds must come
    // from a default.
    EXPECT_EQ(seconds, 1200);
    ++timeouts_requested;
    return std::make_unique<GatedTimer>(deadline, std::move(action));
  };
  auto store = std::make_shared<ConfigStore>(nullptr, o);
  const int port = store->rpc_port();
  ASSERT_GT(port, 0);

  sentrel::MessageQueue queue("events");
  std::atomic<int> done_events{0};
  queue.subscribe("ConfigStore", "EventConfigChangeDone",
                  sentrel::make_handler(&queue, "count", [&](sentrel::Message&) {
                    ++done_events;
                    return Json::Value();
                  }));
  std::atomic<bool> consuming{true};
  std::thread consumer([&] {
    while (consuming) queue.wait();
  });
  store->set_events_queue(&queue);

  // The outer array is the list of positional arguments and the inner one is the path. The write
  // below passes its arguments by name instead.
  EXPECT_EQ(rpc(port, "read_config", TreeOf(R"([["tag"]])"))["result"], Json::Value("startup"));
  EXPECT_EQ(rpc(port, "write_config", TreeOf(R"({"path": ["tag"], "value": "trial", "confirm": false})"))["result"],
            Json::Value(true));
  Json::Value diff = rpc(port, "get_diff_storage", TreeOf(R"(["running", "new"])"))["result"];
  ASSERT_TRUE(diff.isArray());
  EXPECT_EQ(diff[diff.size() - 1]["new_value"], Json::Value("trial"));

  // Applied and left alone: rolled back when the time-out runs out.
  EXPECT_TRUE(rpc(port, "apply", TreeOf("[]"))["result"].isNull());
  EXPECT_EQ(rpc(port, "is_confirmed", TreeOf("[]"))["result"], Json::Value(false));
  EXPECT_EQ(rpc(port, "read_config", TreeOf(R"([["tag"]])"))["result"], Json::Value("trial"));
  deadline.open();
  // The rollback runs on the timer's thread, so it is polled for: up to 100 tries with 50 ms
  // pauses, about 5 s plus the time of the calls.
  for (int i = 0; i < 100 && rpc(port, "is_confirmed", TreeOf("[]"))["result"] != Json::Value(true); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(rpc(port, "read_config", TreeOf(R"([["tag"]])"))["result"], Json::Value("startup"));
  // The second argument selects the new configuration. Rollback restores the running one but keeps
  // the edit, so the next apply can try "trial" again without another write.
  EXPECT_EQ(rpc(port, "read_config", TreeOf(R"([["tag"], true])"))["result"], Json::Value("trial"));
  EXPECT_EQ(done_events.load(), 2);

  // Applied and confirmed: saved as the startup copy on disk.
  deadline.close();
  // The gate had to be closed before this: it stays open once opened, and the new timer would fire
  // at once.
  rpc(port, "apply", TreeOf("[]"));
  EXPECT_TRUE(rpc(port, "confirm", TreeOf("[]"))["result"].isNull());
  EXPECT_EQ(rpc(port, "is_confirmed", TreeOf("[]"))["result"], Json::Value(true));
  sentrel::ConfigFileStorage disk(nullptr, root.path("/mnt/config/startup_config.tar"));
  EXPECT_EQ(disk.get_config()["tag"].asString(), "trial");
  deadline.open();  // past the (cancelled) deadline: no rollback
  // Gives a timer that wrongly survived the confirm time to roll back before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rpc(port, "read_config", TreeOf(R"([["tag"]])"))["result"], Json::Value("trial"));
  // One timer for each of the two applies; the rollback and the confirm asked for none.
  EXPECT_EQ(timeouts_requested.load(), 2);

  Json::Value info = rpc(port, "get_storage_info", TreeOf(R"(["startup"])"))["result"];
  EXPECT_EQ(info["md5"].asString().size(), 32u);
  EXPECT_TRUE(rpc(port, "backup", TreeOf("[]"))["result"].isNull());
  // A failed update comes back as a text in the result, not as a JSON-RPC error.
  EXPECT_EQ(rpc(port, "update_from", TreeOf(R"(["usb"])"))["result"], Json::Value("usb config not found"));
  EXPECT_EQ(rpc(port, "get_config", TreeOf(R"(["running"])"))["result"]["tag"], Json::Value("trial"));
  // An unknown storage fails inside an existing method, which gives the internal error code. The
  // underscored name below is not found as a method at all.
  EXPECT_EQ(rpc(port, "get_config", TreeOf(R"(["nope"])"))["error"]["code"].asInt(), -32603);
  EXPECT_EQ(rpc(port, "_write_config", TreeOf("[]"))["error"]["code"].asInt(), -32601);

  store.reset();
  consuming = false;
  // The consumer may be blocked in wait, so the event wakes it to see the cleared flag; otherwise
  // the join could hang.
  queue.event().set();
  consumer.join();
}

TEST(JsonRpcTrial, MonitorServesTheShippedDefaultConfiguration) {
  TempRoot root;  // only for a private folder; the monitor gets it through CTL_ROOT
  sentrel::testutil::write_file(root.path("/home/qx/default_config.tar"),
                                sentrel::testutil::read_file(testsupport::build_path("config/default_config.tar")));
  sentrel::testutil::write_file(root.path("/home/qx/board_config.json.rev"),
                                sentrel::testutil::read_file(testsupport::build_path("config/board_config.json.rev")));
  const int port = testsupport::free_tcp_port();
  testsupport::ChildProcess monitor({testsupport::build_path("monitor/monitor")},
                                    {{"CTL_ROOT", root.dir()}, {"CTL_PORT_CONFSTORE", std::to_string(port)},
                                     {"CTL_PORT_SENSORHUB", std::to_string(testsupport::free_tcp_port())}});
  // The calls below need a listening server, so the test waits for the start message first.
  ASSERT_TRUE(monitor.wait_for_output("monitor started", 20s)) << monitor.output();
  Json::Value system = rpc(port, "read_config", TreeOf(R"([["system"]])"))["result"];
  EXPECT_EQ(system["config_revision"], Json::Value(1)) << monitor.output();
  EXPECT_EQ(system["confirmation_timeout"], Json::Value(1200));
  // The first start saved the default copy as the startup copy.
  sentrel::ConfigFileStorage startup(nullptr, root.path("/mnt/config/startup_config.tar"));
  EXPECT_EQ(startup.get_config()["snmp"]["readcom"], Json::Value("tormel"));
  monitor.signal(SIGTERM);
  // SIGTERM must lead to an orderly exit with status 0 within 10 s, not to death by the signal.
  EXPECT_EQ(monitor.wait(10s), 0) << monitor.output();
}

}  // namespace
