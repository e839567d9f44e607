// The serial driver bases over a socat pseudo-terminal pair: the driver opens one end, a
// scripted peer in the test answers on the other (echo or not, an answer, silence,
// chatter), recording what it received. Killing socat gives the driver an input/output
// error. Ptys refuse 7 data bits with parity, so the line here is 8N1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "tests/support/child_process.h"
#include "devices/helper_serial.h"
#include "devices/serial_driver.h"
#include "devices/serial_protocol.h"
#include "devices/testing/device_fixture.h"
#include "devices/thread_reaper.h"

namespace devices {
namespace {

using testing::FakeSensor;
using testing::J;

// socat with two linked ptys under `dir`: `driver_end` for the code, `peer_end` for the peer.
class SocatLine {
 public:
  explicit SocatLine(const std::string& dir)
      : driver_end(dir + "/ttyDrv"), peer_end(dir + "/ttyPeer"),
        socat_({"/usr/bin/socat", "pty,raw,echo=0,link=" + driver_end, "pty,raw,echo=0,link=" + peer_end}) {
    for (int i = 0; i < 500 && (access(driver_end.c_str(), F_OK) || access(peer_end.c_str(), F_OK)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void kill() {
    socat_.signal(SIGKILL);
    socat_.wait(std::chrono::seconds(5));
  }
  const std::string driver_end, peer_end;

 private:
  testsupport::ChildProcess socat_;
};

// The far end: reads requests (lines ending in '\n'), answers each by its mode.
class Peer {
 public:
  enum Mode { kAnswer, kSilent, kChatter, kAnswerThenGarbage };
  Peer(const std::string& path, bool echo) : echo_(echo) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void set_mode(Mode m) { mode_ = m; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  bool interleaved() const { return interleaved_; }

 private:
  void put(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
  // Bytes arriving within `ms`; empty when none.
  std::string take(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return "";
    char buf[256];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  void run() {
    std::string pending;
    while (!stop_) {
      if (mode_ == kChatter) put("chatter ");
      pending += take(mode_ == kChatter ? 5 : 20);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string req = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        {
          std::lock_guard<std::mutex> g(mu_);
          requests_.push_back(req);
        }
        if (echo_) put(req);
        if (mode_ == kSilent || mode_ == kChatter) continue;
        // A request of another driver arriving before this answer went out would mean
        // the two exchanges interleave on the line.
        std::string early = take(30);
        if (!early.empty() || !pending.empty()) interleaved_ = true;
        pending += early;
        // One write: the garbage is on the line before the reader can see the frame's end,
        // so the next request's discard finds it even when this thread is slow.
        put("re:" + req + (mode_ == kAnswerThenGarbage ? "GARBAGE" : ""));
      }
    }
  }
  int fd_;
  const bool echo_;
  std::atomic<Mode> mode_{kAnswer};
  std::atomic<bool> stop_{false}, interleaved_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Reads one line: a transport's read_func that stops at the end of its frame.
std::string read_line(SerialPort& port, double) {
  std::string out;
  for (;;) {
    std::string c = port.read(1);
    if (c.empty()) throw std::runtime_error("frame not complete");
    out += c;
    if (c == "\n") return out;
  }
}

// A transport whose requests send args[0] and read the reply whole ("raw"), up to a line
// end ("line"), or fail in the reader ("bad"); "flaky" fails its first args[1] tries.
class LineProtocol : public SerialProtocolBase {
 public:
  using SerialProtocolBase::SerialProtocolBase;
  class Req : public Request {
   public:
    Req(LineProtocol& p, std::string type, Json::Value args) : p_(p), type_(std::move(type)), args_(std::move(args)) {}
    Json::Value send_request() override {
      const std::string data = args_[0].asString();
      if (type_ == "raw") return p_.send_request_raw(data);
      if (type_ == "line") return p_.send_request_raw(data, read_line);
      if (type_ == "bad")
        return p_.send_request_raw(data, [](SerialPort&, double) -> std::string { throw std::runtime_error("bad frame"); });
      if (type_ == "flaky" && tries_++ < args_[1].asInt()) throw std::runtime_error("try " + std::to_string(tries_) + " failed");
      return "done";
    }
   private:
    LineProtocol& p_;
    const std::string type_;
    const Json::Value args_;
    int tries_ = 0;
  };
  std::unique_ptr<Request> create_request(const std::string& t, const Json::Value& a) override {
    return std::make_unique<Req>(*this, t, a);
  }
};

struct ProtocolArgs {
  std::string address;
  bool echo;
  int retries;
  bool log_errors;
  double read_timeout;
};

// A driver of one value "v", read by one "line" request per cycle.
class LineDriver : public BaseSerialDriver {
 public:
  using BaseSerialDriver::BaseSerialDriver;
  std::string NAME() const override { return "linedrv"; }
  std::vector<std::string> available_value_names() const override { return {"v"}; }
  ProtocolPtr get_protocol(SerialProtocolBase::SerialFunc f, std::shared_ptr<std::mutex> lock,
                           const std::string& address, bool echo, int retries, bool log_errors,
                           double read_timeout) override {
    got = ProtocolArgs{address, echo, retries, log_errors, read_timeout};
    return std::make_shared<LineProtocol>(f, lock, address, echo, retries, log_errors, read_timeout);
  }
  void update() override {
    ++cycles;
    if (fail_update) throw std::runtime_error("update failed");
    Json::Value args(Json::arrayValue);
    args.append(NAME() + tag + "\n");
    update_value("v", protocol()->send_request("line", args));
  }
  ProtocolArgs got{};
  std::string tag;
  std::atomic<int> cycles{0};
  std::atomic<bool> fail_update{false};
};

// Sleeps recorded and cut to nothing: retries and pauses in virtual time.
class RecordingClock : public Clock {
 public:
  bool sleep(double seconds, StopSignal& stop) override {
    {
      std::lock_guard<std::mutex> g(mu);
      sleeps.push_back(seconds);
    }
    if (block_periods && seconds >= 10) {  // a polling period (not a retry pause): until stopped
      while (!stop.requested()) stop.wait_for(std::chrono::milliseconds(50));
      return false;
    }
    return !stop.requested();
  }
  std::vector<double> taken() {
    std::lock_guard<std::mutex> g(mu);
    return sleeps;
  }
  std::mutex mu;
  std::vector<double> sleeps;
  bool block_periods = true;
};

// Records the port-sharing calls in order.
class RecordingHelper : public host::HelperSerial {
 public:
  bool acquire_port(sentrel::ConfigAccess& c, const std::string& a, const std::function<bool()>& s) override {
    note("acquire " + a);
    return HelperSerial::acquire_port(c, a, s);
  }
  void release_port(const std::string& a) override {
    note("release " + a);
    HelperSerial::release_port(a);
  }
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class SerialLineTest : public testing::DeviceFixture {
 protected:
  Json::Value initial_tree() override {
    Json::Value t = DeviceFixture::initial_tree();
    t["uart"]["serial485.4"]["name"] = line_.driver_end;
    t["uart"]["serial485.5"]["name"] = line_.driver_end;
    t["uart"]["serial232.0"]["name"] = "/dev/ttyOther";
    return t;
  }
  void SetUp() override {
    DeviceFixture::SetUp();
    clock_ = std::make_shared<RecordingClock>();
    set_driver_clock(clock_);
    helper_ = std::make_shared<RecordingHelper>();
    host::HelperSerial::set_instance(helper_);
  }
  void TearDown() override {
    for (auto& d : drivers_) d->stop();
    ThreadReaper::instance().drain();
    drivers_.clear();
    set_driver_clock(nullptr);
    host::HelperSerial::set_instance(nullptr);
    DeviceFixture::TearDown();
    testsupport::remove_tree(dir_);
  }
  std::shared_ptr<LineDriver> driver(Json::Value conf) {
    auto d = BaseDevDriver::make<LineDriver>(confstore(), conf);
    drivers_.push_back(d);
    return d;
  }
  // A line driver's transport settings for the pty: 8N1, short time-outs.
  static Json::Value line_conf(const char* extra = "{}") {
    // The peer answers within milliseconds, but a loaded machine can leave its thread
    // waiting for a few hundred: a short timeout would lose answers that tests expect.
    // Tests of a silent line give their own.
    Json::Value c = J(R"({"bytesize": 8, "parity": "N", "timeout": 2, "echo": false})");
    for (const auto& k : J(extra).getMemberNames()) c[k] = J(extra)[k];
    return c;
  }
  LineProtocol& proto(LineDriver& d) { return static_cast<LineProtocol&>(*d.protocol()); }

  const std::string dir_ = testsupport::make_temp_dir("serial_line");
  SocatLine line_{dir_};
  std::shared_ptr<RecordingClock> clock_;
  std::shared_ptr<RecordingHelper> helper_;
  std::vector<std::shared_ptr<LineDriver>> drivers_;
  testing::LogCapture log_{"legacydriver"};
};

TEST_F(SerialLineTest, EmptyConfigurationGivesTheDefaults) {
  auto d = driver(J("{}"));
  EXPECT_EQ(d->period().asDouble(), 10);
  EXPECT_EQ(d->port_alias(), "serial485.4");
  EXPECT_EQ(d->tty(), line_.driver_end);
  EXPECT_FALSE(d->log_errors());
  EXPECT_EQ(d->got.address, "");
  EXPECT_TRUE(d->got.echo);
  EXPECT_EQ(d->got.retries, 3);
  EXPECT_FALSE(d->got.log_errors);
  EXPECT_EQ(d->got.read_timeout, 10);
  SerialSettings s = d->serial_settings(d->tty());
  EXPECT_EQ(s.baudrate, 9600);
  EXPECT_EQ(s.bytesize, 7);
  EXPECT_EQ(s.parity, "E");
  EXPECT_EQ(s.timeout, 10);
  EXPECT_EQ(s.write_timeout, 20);
  // The transport's own defaults differ: log_errors is the driver's (false).
  EXPECT_FALSE(d->protocol()->log_errors());
  EXPECT_EQ(d->protocol()->reopen_serial_errors(), 10);

  auto t5 = driver(J(R"({"timeout": 5})"));
  EXPECT_EQ(t5->got.read_timeout, 5);
  EXPECT_EQ(t5->serial_settings(t5->tty()).timeout, 5);
}

TEST_F(SerialLineTest, TtyLookupAndOneLockPerDevice) {
  auto a = driver(J("{}"));
  auto b = driver(J(R"({"port_alias": "serial485.5"})"));
  auto c = driver(J(R"({"port_alias": "serial232.0"})"));
  EXPECT_EQ(a->protocol()->lock(), b->protocol()->lock());
  EXPECT_NE(a->protocol()->lock(), c->protocol()->lock());
  EXPECT_THROW(driver(J(R"({"port_alias": "serial485.9"})")), std::exception);
  // With the tty given, ['uart'] is not consulted.
  auto given = BaseDevDriver::make<LineDriver>(confstore(), J(R"({"port_alias": "serial485.9"})"),
                                               std::string("/dev/ttyGiven"));
  EXPECT_EQ(given->tty(), "/dev/ttyGiven");
  EXPECT_EQ(given->protocol()->lock(), BaseSerialDriver::get_lock("/dev/ttyGiven"));
}

TEST_F(SerialLineTest, ExchangesWithAndWithoutEchoAndAFrameReader) {
  {
    Peer peer(line_.peer_end, true);
    auto d = driver(line_conf(R"({"echo": true})"));
    EXPECT_EQ(proto(*d).send_request_raw("ping\n", read_line), "re:ping\n");
    EXPECT_EQ(log_->count("reopen_serial"), 1u);  // the first exchange opened the port
  }
  Peer peer(line_.peer_end, false);
  auto d = driver(line_conf());
  peer.set_mode(Peer::kAnswerThenGarbage);
  // The frame reader stops at its frame; read until silence takes all.
  EXPECT_EQ(proto(*d).send_request_raw("a\n", read_line), "re:a\n");
  EXPECT_EQ(proto(*d).send_request_raw("b\n"), "re:b\nGARBAGE");
  EXPECT_EQ(log_->count("request = 'b\\n'"), 1u);
  EXPECT_EQ(log_->count("reply = 're:b\\nGARBAGE'"), 1u);
}

TEST_F(SerialLineTest, AChatteringPeerFailsTheBoundedRead) {
  Peer peer(line_.peer_end, false);
  auto d = driver(line_conf(R"({"timeout": 0.2})"));
  peer.set_mode(Peer::kChatter);
  EXPECT_THROW(proto(*d).send_request_raw("x\n"), ReplyOverrun);
  EXPECT_EQ(proto(*d).errors_count(), 1);
  EXPECT_EQ(log_->count("send_request_raw"), 1u);
}

TEST_F(SerialLineTest, RetriesPauseInVirtualTimeAndGiveUp) {
  Peer peer(line_.peer_end, false);
  auto d = driver(line_conf(R"({"timeout": 0.3})"));
  EXPECT_EQ(d->protocol()->send_request("flaky", J(R"(["", 2])")), "done");
  EXPECT_EQ(clock_->taken(), (std::vector<double>{5, 5}));
  EXPECT_EQ(log_->count("Exception while sending request: try 1 failed"), 1u);
  EXPECT_EQ(log_->count("Exception while sending request: try 2 failed"), 1u);

  auto none = driver(line_conf(R"({"retries": 0})"));
  try {
    none->protocol()->send_request("line", J(R"(["never\n"])"));
    ADD_FAILURE();
  } catch (const DriverBaseException& e) {
    EXPECT_STREQ(e.what(), "Request failed: ");
  }
  peer.set_mode(Peer::kSilent);
  try {
    d->protocol()->send_request("line", J(R"(["q\n"])"));
    ADD_FAILURE();
  } catch (const DriverBaseException& e) {
    EXPECT_STREQ(e.what(), "Request failed: Exception while sending request: frame not complete");
  }
  for (const auto& r : peer.requests()) EXPECT_NE(r, "never\n");
}

TEST_F(SerialLineTest, TheEleventhCountedFailureReopensThePort) {
  Peer peer(line_.peer_end, false);
  auto d = driver(line_conf());
  for (int i = 1; i <= 10; ++i) {
    EXPECT_THROW(proto(*d).send_request_raw("z\n", [](SerialPort&, double) -> std::string {
      throw std::runtime_error("bad frame");
    }), std::runtime_error);
    proto(*d).send_request_raw("ok\n", read_line);  // successes do not reset the count
    EXPECT_EQ(proto(*d).errors_count(), i);
  }
  EXPECT_EQ(log_->count("reopen_serial"), 1u);
  EXPECT_THROW(proto(*d).send_request("bad", J(R"(["z\n"])")), DriverBaseException);
  EXPECT_EQ(log_->count("reopen_serial"), 2u);  // at the eleventh
  EXPECT_EQ(proto(*d).errors_count(), 2);       // the two later tries counted afresh
  EXPECT_TRUE(proto(*d).has_serial());
}

TEST_F(SerialLineTest, AKilledLineReopensAndPassesTheError) {
  auto d = driver(line_conf());
  {
    Peer peer(line_.peer_end, false);
    EXPECT_EQ(proto(*d).send_request_raw("a\n", read_line), "re:a\n");
  }
  line_.kill();
  log_->clear();
  EXPECT_THROW(proto(*d).send_request_raw("b\n", read_line), SerialIOError);
  EXPECT_EQ(log_->count("reopen_serial"), 1u);
  EXPECT_EQ(proto(*d).errors_count(), 0);
  EXPECT_FALSE(proto(*d).has_serial());  // the line is gone: the reopening failed
}

TEST_F(SerialLineTest, TwoDriversOnOneTtyNeverInterleave) {
  clock_->block_periods = false;  // poll back to back
  Peer peer(line_.peer_end, false);
  auto a = driver(line_conf(R"({"period": 0})"));
  auto b = driver(line_conf(R"({"period": 0, "port_alias": "serial485.5"})"));
  a->tag = "A";
  b->tag = "B";
  auto sa = std::make_shared<FakeSensor>("sa", "d", "v"), sb = std::make_shared<FakeSensor>("sb", "d", "v");
  a->register_sensor(sa, "v");
  b->register_sensor(sb, "v");
  a->start();
  b->start();
  for (int i = 0; i < 400 && (a->cycles < 8 || b->cycles < 8); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  a->stop();
  b->stop();
  ThreadReaper::instance().drain();
  EXPECT_GE(a->cycles, 8);
  EXPECT_GE(b->cycles, 8);
  EXPECT_FALSE(peer.interleaved());
  for (const auto& v : sa->values()) EXPECT_EQ(v, "re:linedrvA\n");
  for (const auto& v : sb->values()) EXPECT_EQ(v, "re:linedrvB\n");
}

TEST_F(SerialLineTest, EveryCycleIsBracketedAlsoWhenUpdateFails) {
  clock_->block_periods = false;
  auto d = driver(line_conf(R"({"period": 0})"));
  d->fail_update = true;
  d->start();
  for (int i = 0; i < 200 && d->cycles < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d->stop();
  ThreadReaper::instance().drain();
  auto calls = helper_->taken();
  ASSERT_GE(calls.size(), 10u);
  for (size_t i = 0; i + 1 < calls.size(); i += 2) {
    EXPECT_EQ(calls[i], "acquire serial485.4");
    EXPECT_EQ(calls[i + 1], "release serial485.4");
  }
  EXPECT_EQ(log_->count("update_values exception"), size_t(d->cycles));
}

TEST_F(SerialLineTest, StopWakesThePeriodSleepAndThePlainBaseDoesNothing) {
  set_driver_clock(nullptr);  // real time: the period is an hour
  auto plain = BaseDevDriver::make<BaseSerialDriver>(confstore(), J(R"({"period": 3600})"));
  EXPECT_EQ(plain->protocol(), nullptr);
  plain->start();
  EXPECT_EQ(helper_->users("serial485.4"), (std::vector<std::string>{""}));
  plain->stop();
  EXPECT_TRUE(helper_->users("serial485.4").empty());
  ThreadReaper::instance().drain();  // returns: the sleep was cut short
  EXPECT_EQ(ThreadReaper::instance().pending(), 0u);
  // A period that is no number ends the thread with a logged error.
  auto bad = BaseDevDriver::make<BaseSerialDriver>(confstore(), J(R"({"period": "often"})"));
  bad->start();
  for (int i = 0; i < 200 && log_->count("polling thread of BaseSerialDriver '?' ended") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log_->count("polling thread of BaseSerialDriver '?' ended"), 1u);
  bad->stop();
}

}  // namespace
}  // namespace devices
