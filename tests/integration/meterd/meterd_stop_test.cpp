// meterd stops within seconds in any state: with a silent line for every make, while the
// configuration service takes the request and never answers, and with a reply that has
// no end. The real program on a socat line with nothing at the far end.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "tests/integration/meterd/meter_e2e.h"

namespace {

// The service manager's patience is longer; this is the daemon's promise.
const int kStopSeconds = 5;

class StopE2E : public MeterE2E {
 protected:
  std::string settings_for(const std::string& id, const std::string& make, bool modbus) const {
    std::string s = meter_settings(id, make, 7, 1);
    if (!modbus) return s;
    const std::string port = "\"port_params\": {";
    return s.insert(s.find(port) + port.size(), "\"protocol\": \"modbus\", ");
  }
  // Waits until the daemon has sent a request on the silent line, whose far end is `far`,
  // and then until the line has been quiet for half a second: the driver's pause after a
  // request (100 to 200 ms) is over, and it waits for the reply (2 to 10 s on a silent
  // line), the wait that must end on the stop. A driver that writes again before the line
  // was ever quiet that long is stopped after three seconds of it.
  static bool request_sent(int far) {
    struct pollfd p = {far, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < give_up) {
      unsigned char bytes[256];
      if (read(far, bytes, sizeof bytes) <= 0) return false;
      p.revents = 0;
      if (poll(&p, 1, 500) == 0) break;
    }
    return true;
  }
};

// Every make, with a line that never answers: the stop comes while the driver waits for
// the reply to its first request (the silent meter's time-outs and retries once took
// minutes).
TEST_F(StopE2E, SilentLineStopsWithinSecondsForEveryMake) {
  struct Case {
    const char* make;
    bool modbus;
  };
  const Case cases[] = {
      {"vkt-7", false},        {"vkt-9", false},       {"esko-mtr-06", false}, {"esko-tm3", false},
      {"tem-104", false},      {"tsm-104", false},     {"tem-106", false},     {"tesma-106", false},
      {"km-5", false},         {"magika-axxx", true},  {"tsrv-024m", true},    {"tsrv-042", true},
      {"mkts", false},         {"elteko-ts555", false}, {"teleross-tm", false}, {"metrolog-tm", false},
      {"omega-tr", false},     {"t-34", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    const std::string id = "s" + std::to_string(++n);
    // The line's far end, held by the test: nothing answers on it.
    const int far = open(line_->b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
    tcflush(far, TCIOFLUSH);
    start_meterd(settings_for(id, c.make, c.modbus), {id});
    // A request on the line: the stop comes while the driver waits for the reply, not
    // before its first wait on the line.
    const bool requested = request_sent(far);
    if (!requested) close(far);
    ASSERT_TRUE(requested) << meterd_->err();
    meterd_->signal(SIGTERM);
    EXPECT_EQ(meterd_->wait(kStopSeconds), 0) << "not ended within " << kStopSeconds << " s\n" << meterd_->err();
    close(far);  // held open until the end: the line stays up and silent
    EXPECT_EQ(item(id, 0, "Connected"), "0\n");
    EXPECT_NE(meterd_->err().find("has been STOPED."), std::string::npos);
    meterd_.reset();
  }
}

// A configuration service that takes the connection and the request and never answers.
TEST_F(StopE2E, StopWhileTheConfigurationServiceNeverAnswers) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // the kernel completes the connection; no one reads
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  for (int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Process m({METERD_BINARY, "-e", "-i", "x"},
              {"CTL_ROOT=" + root(""), "CTL_PORT_HMCONFIG=" + std::to_string(ntohs(a.sin_port))},
              tmp_.path() + "/m.out", tmp_.path() + "/m.err");
    ASSERT_TRUE(testsupport::wait_until([&] { return m.out().find("ExecJSONRPCFunc query is") != std::string::npos; },
                                        std::chrono::seconds(20)));
    m.signal(sig);
    EXPECT_EQ(m.wait(kStopSeconds), 0) << m.err();
    // The transfer the stop ended is no failure of the service.
    EXPECT_EQ(m.err().find("Error while sending data!"), std::string::npos) << m.err();
  }
  close(listener);
}

}  // namespace
