// E-mail of the operator tools: the ['smtp'] settings and the test mail.
//
// SMTPConfig reads ['smtp'] ("enabled", "server", "port", "from"; no login, so no secret).
// Email::send_test_mail(address) sends one short test mail to `address` through that server
// with libcurl (connect and total time-outs). An address, or the configured sender, with
// white space or control characters is refused (it would add header lines or recipients);
// a server that is not a host name or address is refused (it goes into a URL). Failures
// throw EmailError. Blocking, on the caller's thread.
#pragma once

#include <stdexcept>
#include <string>

#include "host/opcli/config_helper.h"

namespace opcli {

class EmailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SMTPConfig : public ConfigStoreHelper {
 public:
  SMTPConfig();
};

class Email {
 public:
  static constexpr long kConnectTimeoutMs = 5000;
  static constexpr long kTotalTimeoutMs = 30000;

  static void send_test_mail(const std::string& address);
};

}  // namespace opcli
