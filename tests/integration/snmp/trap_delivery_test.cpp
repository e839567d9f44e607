/*
 * Sends notifications through the service to a real snmptrapd and judges them by the receiver's
 * log. send() puts an EventSendTrap on the action queue; the service keeps a job file in its
 * trap_db folder and runs a sending tool until the job is done. logged() watches for the arrival,
 * queued() counts the job files and attempts() counts the finished runs of the tool. The receiver
 * is started separately, so a test can leave it out and bring it up later.
 */
#include <dirent.h>

#include "sentrel/events.h"
#include "tests/integration/snmp/snmp_fixture.h"
#include "host/snmp_oid.h"
#include "tests/support/wait_until.h"

namespace services {
namespace {

using testing::slurp;

// Has no leading dot. The receiver prints numeric OIDs with one because of -On, so the expected
// texts add it.
const std::string E = host::SNMP_ENTERPRISE_OID;

// The service with a real snmptrapd on another free loopback port, logging to traps.log.
class TrapDelivery : public testing::SnmpFixture {
 protected:
  void SetUp() override {
    SnmpFixture::SetUp();
    // The community equals the "trapcom" of node(); snmptrapd drops notifications whose community
    // its configuration does not authorise.
    sentrel::testutil::write_file(root.path("/trapd.conf"), "authCommunity log tcom\n");
  }
  void start_receiver() {
    receiver = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/snmptrapd", "-f", "-C", "-c", root.path("/trapd.conf"), "-On", "-Lf",
        root.path("/traps.log"), "udp:127.0.0.1:" + std::to_string(trap_port)});
    // A plain trap is not acknowledged, so one sent before the receiver listens would be lost. Its
    // version banner in the log marks it as up.
    ASSERT_TRUE(testsupport::wait_until([&] { return slurp(root.path("/traps.log")).find("NET-SNMP version") != std::string::npos; }));
  }
  void stop_receiver() {
    receiver->signal(SIGTERM);
    receiver->wait(std::chrono::seconds(5));
    receiver.reset();
  }
  // Supplies two bindings, the name and the text "1". The number in front of them, .3.1.3.1 in the
  // log, comes from the service.
  void send(const std::string& recipient, const std::string& name, bool inform) {
    Json::Value values(Json::arrayValue);
    for (const auto& b : {std::make_pair(".3.1.3.2", name), std::make_pair(".3.1.3.3", std::string("1"))}) {
      Json::Value v(Json::objectValue);
      v["oid"] = E + b.first;
      v["type"] = "s";
      v["value"] = b.second;
      values.append(v);
    }
    actions.put_waitable(std::make_shared<sentrel::EventSendTrap>(sentrel::Sender(), recipient,
                                                                  E + ".0.1", values, inform));
  }
  std::string to_receiver() const { return "127.0.0.1:" + std::to_string(trap_port); }
  // The line snmptrapd logs for a notification named `name` sent with number `n`.
  static std::string bindings(int n, const std::string& name) {
    // The bindings are separated by tabs in the order they were sent: for n = 0 the line begins
    // with the Gauge32 value 0, then the name, then "1".
    return "." + E + ".3.1.3.1 = Gauge32: " + std::to_string(n) + "\t." + E +
           ".3.1.3.2 = STRING: \"" + name + "\"\t." + E + ".3.1.3.3 = STRING: \"1\"";
  }
  bool logged(const std::string& text) const {
    return testsupport::wait_until([&] { return slurp(root.path("/traps.log")).find(text) != std::string::npos; });
  }
  // Runs of the tool that came back.
  size_t attempts() const {
    size_t n = 0;
    for (const auto& r : log.records->records())
      if (r.msg.rfind("returncode = ", 0) == 0) ++n;
    return n;
  }
  size_t queued() const {
    // Job files are recognised by names of 25 characters, which leaves out "." and "..". A folder
    // that does not exist yet counts as empty.
    size_t n = 0;
    if (DIR* d = ::opendir(root.path("/mnt/storage/trap_db").c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).size() == 25) ++n;
      ::closedir(d);
    }
    return n;
  }

  const int trap_port = testsupport::free_udp_port();
  std::unique_ptr<testsupport::ChildProcess> receiver;
};

TEST_F(TrapDelivery, TrapsAndInformsArriveNumberedWithBindingsInOrder) {
  configure(node(true));
  start_receiver();
  start_service();
  send(to_receiver(), "Door open", false);
  ASSERT_TRUE(logged(bindings(0, "Door open")));
  // The trap OID is followed directly by the number, so this also shows that no other binding
  // slipped in between.
  EXPECT_TRUE(logged("OID: ." + E + ".0.1\t" + bindings(0, "Door open")));
  send(to_receiver(), "Door closed", true);  // an inform: acknowledged by the receiver
  ASSERT_TRUE(logged(bindings(1, "Door closed")));
  EXPECT_TRUE(testsupport::wait_until([&] { return queued() == 0; }));
}

TEST_F(TrapDelivery, InformToADeadReceiverStaysQueuedAndArrivesLaterAlsoAfterARestart) {
  configure(node(true));
  start_service();
  send(to_receiver(), "Pump", true);
  // Checked without waiting: the job has to be on disk by the time send() returns.
  EXPECT_EQ(queued(), 1u);
  // The first attempt times out (twice 5 s); the job stays for the next monitor run.
  ASSERT_TRUE(testsupport::wait_until([&] { return attempts() >= 1; }, std::chrono::seconds(30)));
  service.reset();
  EXPECT_EQ(queued(), 1u);
  start_receiver();
  start_service();
  // Numbers start again with the new service; the job's attempt carries a new one.
  EXPECT_TRUE(logged(bindings(0, "Pump")));
  EXPECT_TRUE(testsupport::wait_until([&] { return queued() == 0; }));
}

TEST_F(TrapDelivery, SwitchedOffTrapsRunNothingAndDrawNoNumber) {
  configure(node(false));
  start_receiver();
  start_service();
  send(to_receiver(), "Ignored", false);
  EXPECT_TRUE(testsupport::wait_until([&] { return queued() == 0; }));
  write({"snmp", "enabled"}, true);
  // The number 0 expected for this trap shows that the ignored one did not use up a number.
  send(to_receiver(), "Sent", false);
  ASSERT_TRUE(logged(bindings(0, "Sent")));
  EXPECT_EQ(slurp(root.path("/traps.log")).find("Ignored"), std::string::npos);
}

TEST_F(TrapDelivery, RecipientThatLooksLikeAnOptionWritesNoFile) {
  configure(node(true));
  start_service();
  // The net-snmp tools take -Lf as "log to this file". If the recipient were read as an option,
  // the tool would create this file.
  const std::string planted = root.path("/planted.log");
  send("-Lf" + planted, "x", false);
  // Waiting for a finished run keeps the check below from passing just because the tool had not
  // started yet.
  ASSERT_TRUE(testsupport::wait_until([&] { return attempts() >= 1; }));
  struct stat st;
  EXPECT_NE(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(queued(), 1u);  // not a trap that went out: it waits
}

}  // namespace
}  // namespace services
