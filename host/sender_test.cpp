/*
 * Runs the persistent sender against an in-memory peer, with a message queue and a job folder
 * under a temporary root. A request goes through the queue to the consumer thread, where the
 * sender turns it into a job and stores it; the sender's own thread then calls send(), which
 * records the attempt in the peer. Tests watch the peer's records, the folder's files, the pending
 * count and the captured log. A restart is played by destroying the sender and making another over
 * the same folder, with the peer set dead beforehand so that the jobs are still there.
 */
#include "host/sender.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "sentrel/testing/confstore_test_util.h"
#include "sentrel/events.h"
#include "sentrel/msgqueue.h"
#include "tests/support/wait_until.h"

namespace host {
namespace {

// A peer that takes jobs by name; names in `dead` fail.
struct Peer {
  // Taken by the test's thread and by the sender's thread inside PeerJob::send(), so the
  // containers below are touched only under it.
  std::mutex mu;
  std::set<std::string> dead;
  std::vector<std::string> sent;
  // Start time of every attempt, failed ones included, by job name.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> tries;

  void set_dead(const std::string& to, bool d) {
    std::lock_guard<std::mutex> g(mu);
    if (d) dead.insert(to); else dead.erase(to);
  }
  std::vector<std::string> delivered() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
  // A name never tried gives 0; the lookup adds an empty entry for it.
  size_t tries_of(const std::string& to) {
    std::lock_guard<std::mutex> g(mu);
    return tries[to].size();
  }
};

// Keeps a reference to the peer, so the peer must outlive each job, queued or reloaded.
class PeerJob : public Sendable {
 public:
  // A missing "to" reads as null and becomes an empty text, so the isMember() test in the body is
  // what rejects such a map. On reload this throw is what gets the file set aside.
  PeerJob(Peer& peer, const Json::Value& v) : Sendable(v), peer_(peer), to_(v["to"].asString()) {
    if (!v.isMember("to")) throw std::invalid_argument("no 'to'");
  }
  void send() override {
    std::lock_guard<std::mutex> g(peer_.mu);
    // Noted before the dead check, so that failed attempts count and their spacing can be
    // measured.
    peer_.tries[to_].push_back(std::chrono::steady_clock::now());
    if (peer_.dead.count(to_)) throw SendException("peer " + to_ + " is down");
    peer_.sent.push_back(to_);
  }
  // Starts from the base's map so that "created" is stored too and survives a restart.
  Json::Value serialize() const override {
    Json::Value v = Sendable::serialize();
    v["to"] = to_;
    return v;
  }
  std::string text() const override { return to_; }

 private:
  Peer& peer_;
  std::string to_;
};

class TestSender : public Sender {
 public:
  TestSender(ServiceManager& sm, Peer& peer, Options o)
      : Sender(sm, "EventSendEmail", "/mnt/storage/test_db/", o), peer_(peer) {}
  // The sender's thread calls deserialize() and uses peer_ through it, so it must be joined while
  // this derived part still exists.
  ~TestSender() override { stop(); }

 protected:
  std::unique_ptr<Sendable> create_sendable(sentrel::Message& event) override {
    auto& e = dynamic_cast<sentrel::EventSendEmail&>(event);
    // The address "bad" stands for a request that cannot become a job; the throw happens on the
    // consumer thread, inside the base's handler.
    if (e.address == "bad") throw std::runtime_error("unusable request");
    Json::Value v(Json::objectValue);
    v["to"] = e.address;
    return std::make_unique<PeerJob>(peer_, v);
  }
  std::unique_ptr<Sendable> deserialize(const Json::Value& v) override {
    return std::make_unique<PeerJob>(peer_, v);
  }

 private:
  Peer& peer_;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any sender is made, because start() subscribes to the action queue.
    sm.queue_action = &actions;
    consumer = std::thread([this] {
      while (!stop_consumer) actions.wait();
    });
    log::Logger& l = log::get_logger("sender");
    l.add_handler(log);
    // Keeps the expected error lines out of the parent loggers' handlers; TearDown() turns it back
    // on.
    l.set_propagate(false);
  }
  void TearDown() override {
    // The sender goes first: its thread is joined and its subscription withdrawn before the
    // consumer ends and the log handler is removed.
    sender.reset();
    // Set before the wake-up: in the other order the consumer could wake, still read false and
    // wait again, and join() would hang.
    stop_consumer = true;
    actions.event().set();
    consumer.join();
    log::Logger& l = log::get_logger("sender");
    l.remove_handler(log);
    l.set_propagate(true);
  }
  // A restarting test calls sender.reset() first. The assignment here builds the new sender before
  // it destroys the old one, so without the reset two senders would exist for a moment.
  TestSender& make(Sender::Options o = fast()) {
    sender = std::make_unique<TestSender>(sm, peer, o);
    sender->start();
    return *sender;
  }
  static Sender::Options fast() {
    Sender::Options o;
    o.first_delay = 0.05;
    o.max_delay = 0.2;
    return o;
  }
  // Tests look at the folder straight after this call, so they rely on the message having been
  // handled when it returns.
  void request(const std::string& to) {
    actions.put_waitable(std::make_shared<sentrel::EventSendEmail>(sentrel::Sender(), to, "s", "t"));
  }
  std::vector<std::string> files(const std::string& suffix = ".json") const {
    std::vector<std::string> out;
    if (DIR* d = opendir(root.path("/mnt/storage/test_db").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The size test also keeps the subtraction from wrapping below zero. Only the end of the
        // name counts: "1.json.bad" matches ".bad" but not ".json".
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
          out.push_back(n);
      }
      closedir(d);
    }
    // readdir() promises no order; with names of 20 digits, text order is also sequence order.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(root.path("/mnt/storage/test_db/") + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  sentrel::testutil::TempRoot root;
  sentrel::MessageQueue actions{"actions"};
  ServiceManager sm;
  Peer peer;
  std::shared_ptr<log::MemoryHandler> log = std::make_shared<log::MemoryHandler>();
  std::atomic<bool> stop_consumer{false};
  std::thread consumer;
  // Declared last, hence destroyed first, before the peer and the service manager it refers to.
  std::unique_ptr<TestSender> sender;
};

TEST_F(SenderTest, JobIsOnDiskUntilSentThenRemoved) {
  peer.set_dead("a", true);
  make();
  request("a");
  // Written before the first attempt, in the job's own stored form.
  ASSERT_EQ(files().size(), 1u);
  EXPECT_NE(read(files()[0]).find("\"to\":\"a\""), std::string::npos);
  EXPECT_NE(read(files()[0]).find("\"created\""), std::string::npos);
  // A second attempt proves that the first one failed and was over, so the file checked next has
  // outlived a failure.
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.tries_of("a") >= 2; }));
  EXPECT_EQ(files().size(), 1u);
  peer.set_dead("a", false);
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.delivered() == std::vector<std::string>{"a"}; }));
  // The file is deleted only after send() has returned, so it may still be there when the delivery
  // is already visible.
  ASSERT_TRUE(testsupport::wait_until([&] { return files().empty(); }));
  EXPECT_EQ(sender->pending(), 0u);
}

TEST_F(SenderTest, DeadPeerHoldsBackNoOtherJobAndItsWaitsDouble) {
  peer.set_dead("dead", true);
  make();
  request("dead");
  request("b");
  request("c");
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.delivered() == std::vector<std::string>{"b", "c"}; }));
  // Five attempts give the four gaps checked below.
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.tries_of("dead") >= 5; }));
  std::vector<std::chrono::steady_clock::time_point> t;
  {
    // Copied under the lock because the sender's thread goes on adding attempts to the dead peer.
    std::lock_guard<std::mutex> g(peer.mu);
    t = peer.tries["dead"];
  }
  auto gap = [&](size_t i) { return std::chrono::duration<double>(t[i + 1] - t[i]).count(); };
  // 0.05, 0.1, 0.2, then held at the 0.2 limit (lower bounds only: a busy machine is slower).
  EXPECT_GE(gap(0), 0.05 * 0.9);
  EXPECT_GE(gap(1), 0.1 * 0.9);
  EXPECT_GE(gap(2), 0.2 * 0.9);
  EXPECT_GE(gap(3), 0.2 * 0.9);
}

TEST_F(SenderTest, QueueSurvivesARestartInOrderAndUnreadableFilesAreSetAside) {
  peer.set_dead("x", true);
  peer.set_dead("y", true);
  make();
  request("x");
  request("y");
  ASSERT_EQ(files().size(), 2u);
  sender.reset();
  // A half-written file of a crashed write and a broken job file.
  std::ofstream(root.path("/mnt/storage/test_db/00000000000000000001.json.Ab12Cd")) << "{\"to\"";
  // Number 0 is read before the two good jobs. It is valid JSON, but the job's constructor rejects
  // it for want of "to"; the good jobs must still load after it.
  std::ofstream(root.path("/mnt/storage/test_db/00000000000000000000.json")) << "{\"no_to\": 1}";
  // Revived before the restart, so each reloaded job succeeds on its first attempt and the
  // delivery order is the queue order.
  peer.set_dead("x", false);
  peer.set_dead("y", false);
  make();
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.delivered().size() == 2; }));
  EXPECT_EQ(peer.delivered(), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(testsupport::wait_until([&] { return files().empty(); }));
  EXPECT_EQ(files(".bad"), std::vector<std::string>{"00000000000000000000.json.bad"});
  EXPECT_EQ(files(".json.Ab12Cd"), std::vector<std::string>{});
  // New jobs are numbered after every file found, so the order holds across restarts.
  peer.set_dead("z", true);
  request("z");
  ASSERT_EQ(files().size(), 1u);
  // x and y had numbers 1 and 2, so z must come after 2. Comparing as text works because the
  // numbers are zero-padded to one width.
  EXPECT_GT(files()[0], "00000000000000000002.json");
}

// Files planted in the queue folder: a FIFO (a plain read would block start() for ever, so
// no trap would be stored or sent again and no stop would end it), a link (to /dev/zero it
// would be read until memory runs out) and a file too large to be a job. Each is set aside,
// start() returns at once, and the real jobs go out, old and new.
TEST_F(SenderTest, PlantedFilesInTheQueueFolderAreSetAsideWithoutBlocking) {
  peer.set_dead("old", true);
  make();
  request("old");
  ASSERT_EQ(files(), std::vector<std::string>{"00000000000000000001.json"});
  sender.reset();
  peer.set_dead("old", false);
  const std::string dir = root.path("/mnt/storage/test_db/");
  ASSERT_EQ(::mkfifo((dir + "00000000000000000002.json").c_str(), 0600), 0);
  // The link leads to the good job file 1. A reader that followed it would get a valid job, and
  // "old" could go out twice.
  ASSERT_EQ(::symlink((dir + "00000000000000000001.json").c_str(),
                      (dir + "00000000000000000003.json").c_str()), 0);
  // Well-formed and with a "to", so only its size condemns it: the text alone fills the limit of
  // 65536 bytes and the JSON around it adds 10.
  std::ofstream(dir + "00000000000000000004.json")
      << "{\"to\": \"" << std::string(Sender::kMaxJobBytes, 'x') << "\"}";

  // Run on another thread so that a start() that blocks fails the test after 10 seconds instead of
  // hanging it.
  std::future<void> started = std::async(std::launch::async, [&] { make(); });
  const bool returned = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opening the FIFO's write end releases a reader blocked in open(). It must come before the
  // ASSERT, since the future's destructor waits for make() to return.
  if (!returned) {
    // Today's behaviour: blocked on the FIFO. Let it go so that the test can end.
    const int fd = ::open((dir + "00000000000000000002.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(returned) << "start() blocked on a planted file";
  // Passes on an exception thrown by make().
  started.get();
  request("new");
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.delivered().size() == 2; }));
  EXPECT_EQ(peer.delivered(), (std::vector<std::string>{"old", "new"}));
  // Needs no wait: the listed files are read, and bad ones renamed, before the first job is sent.
  EXPECT_EQ(files(".bad"), (std::vector<std::string>{"00000000000000000002.json.bad",
                                                      "00000000000000000003.json.bad",
                                                      "00000000000000000004.json.bad"}));
  ASSERT_TRUE(testsupport::wait_until([&] { return files().empty(); }));
}

// The first literal is split because "\x9a6" would be read as one longer hex escape. The last text
// is given its length, 6, so that the zero byte inside does not end it.
TEST_F(SenderTest, ReloadedJobsKeepEveryByteOfTheirTexts) {
  // A stray continuation byte before a digit, a lone lead byte, UTF-8 itself, control bytes.
  const std::vector<std::string> texts = {"1.3\x9a" "6.1", "x\xe9y", "caf\xc3\xa9",
                                          std::string("a\x01\tb\0c", 6)};
  for (const std::string& to : texts) peer.set_dead(to, true);
  make();
  for (const std::string& to : texts) request(to);
  ASSERT_EQ(files().size(), texts.size());
  sender.reset();
  for (const std::string& to : texts) peer.set_dead(to, false);
  make();
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.delivered().size() == texts.size(); }));
  EXPECT_EQ(peer.delivered(), texts);
  EXPECT_TRUE(files(".bad").empty());
}

TEST_F(SenderTest, FullQueueDropsTheOldestWithAnErrorLine) {
  // With every peer dead no job leaves the queue early, so the fourth request meets three waiting
  // jobs and pushes out "1".
  for (const char* to : {"1", "2", "3", "4"}) peer.set_dead(to, true);
  Sender::Options o = fast();
  o.max_jobs = 3;
  make(o);
  for (const char* to : {"1", "2", "3", "4"}) request(to);
  EXPECT_EQ(sender->pending(), 3u);
  EXPECT_EQ(files().size(), 3u);
  EXPECT_EQ(log->count("sender: queue full (3 jobs), oldest job dropped: 1"), 1u);
  for (const char* to : {"1", "2", "3", "4"}) peer.set_dead(to, false);
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.delivered().size() == 3; }));
  // Each job keeps its own retry wait, so the survivors may go out in any order.
  std::vector<std::string> delivered = peer.delivered();
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(SenderTest, UnusableRequestIsLoggedAndNothingQueued) {
  make();
  request("bad");
  EXPECT_EQ(sender->pending(), 0u);
  EXPECT_TRUE(files().empty());
  // Exactly one record: the failure is logged once, and starting the sender adds no error line of
  // its own.
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].levelno, log::ERROR);
  EXPECT_NE(log->records()[0].exc_text.find("unusable request"), std::string::npos);
}

TEST_F(SenderTest, StoppedSenderTakesNoMoreActions) {
  make();
  // TearDown() destroys this sender later, which calls stop() a second time, so stop() must bear
  // being repeated.
  sender->stop();
  request("late");
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(peer.delivered().empty());
}

}  // namespace
}  // namespace host
