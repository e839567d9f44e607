/*
 * Sends one test mail over SMTP with the stored settings. The recipient is checked before the
 * settings are read, and server, port and sender are checked before they go into the message or
 * the URL. libcurl then runs the transfer and fetches the message piece by piece through
 * read_payload().
 */
#include "host/opcli/email.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "base/pyvalue.h"

namespace opcli {

namespace {

Json::Value smtp_defaults() {
  Json::Value d(Json::objectValue);
  d["enabled"] = false;
  d["server"] = "127.0.0.1";
  d["port"] = 25;
  d["from"] = "controller@localhost";
  return d;
}

// Space, control characters, angle brackets and commas are refused because the address goes into
// header lines and between < and >: "a@b" passes, "a@b,c@d" does not.
bool plain_address(const std::string& a) {
  if (a.empty() || a.find('@') == std::string::npos) return false;
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',') return false;
  return true;
}

// A colon, slash or @ would change how the URL is split, so an IPv6 address such as ::1 is refused
// too.
bool host_name(const std::string& h) {
  if (h.empty()) return false;
  for (unsigned char c : h)
    if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
  return true;
}

struct Payload {
  std::string text;
  size_t sent = 0;
};

size_t read_payload(char* buf, size_t size, size_t count, void* user) {
  auto* p = static_cast<Payload*>(user);
  // At the end this gives 0, which tells libcurl that the upload is complete; 10 bytes read
  // through a 4-byte buffer go as 4, 4, 2, 0.
  const size_t n = std::min(size * count, p->text.size() - p->sent);
  std::memcpy(buf, p->text.data() + p->sent, n);
  p->sent += n;
  return n;
}

}  // namespace

SMTPConfig::SMTPConfig() : ConfigStoreHelper({"smtp"}, smtp_defaults()) {}

void Email::send_test_mail(const std::string& address) {
  if (!plain_address(address)) throw EmailError("not an e-mail address: refused");
  SMTPConfig settings;
  Json::Value smtp = settings.read_config();
  if (!smtp.isObject()) throw EmailError("no e-mail settings");
  // read_config() replaces the defaults as a whole, so a stored mapping without "port" needs the
  // default for that key here.
  Json::Value defaults = smtp_defaults();
  const std::string server = host::py_str(smtp.get("server", defaults["server"]));
  const std::string from = host::py_str(smtp.get("from", defaults["from"]));
  // Stays 0 when the setting cannot be read as a number, and the range check then refuses it.
  long port = 0;
  try {
    port = static_cast<long>(host::py_int(smtp.get("port", defaults["port"])));
  } catch (const host::ValueError&) {
  }
  if (!host_name(server)) throw EmailError("e-mail server is not a host name");
  if (port < 1 || port > 65535) throw EmailError("e-mail server port out of range");
  if (!plain_address(from)) throw EmailError("e-mail sender is not an address");

  Payload payload;
  payload.text = "From: <" + from + ">\r\nTo: <" + address +
                 ">\r\nSubject: Test message\r\n\r\nThis is a test message of the controller's "
                 "notifications.\r\n";

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw EmailError("no mail client");
  const std::string url = "smtp://" + server + ":" + std::to_string(port);
  const std::string mail_from = "<" + from + ">";
  const std::string rcpt_text = "<" + address + ">";
  // libcurl does not copy the recipient list, so it may be freed only after the transfer.
  curl_slist* rcpt = curl_slist_append(nullptr, rcpt_text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_payload);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &payload);
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(rcpt);
  if (rc != CURLE_OK) throw EmailError(std::string("test mail not sent: ") + curl_easy_strerror(rc));
}

}  // namespace opcli
