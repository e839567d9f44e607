/*
 * Turns queued actions into datagrams on one unconnected socket that lives as long as the object.
 * The subscribed handler passes priority and text to write(), which has format() build the line
 * and then sends it to the path. Each failure, from opening the socket to sending, ends in one
 * error code, and the shared failing flag picks the log level for it.
 */
#include "host/syslog_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sentrel/events.h"
#include "base/logging.h"
#include "common/syspaths.h"

namespace host {

SyslogWriter::SyslogWriter(std::string socket_path)
    : path_(socket_path.empty() ? syspaths::path(kSocketPath) : std::move(socket_path)) {
  // The result is not checked here: a failed open leaves -1, which write() reports as EBADF on
  // each line.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

sentrel::Handler SyslogWriter::handler() {
  return sentrel::make_handler(this, "SyslogWriter.write", [this](sentrel::Message& m) {
    auto& e = dynamic_cast<sentrel::EventSyslog&>(m);
    write(e.priority, e.text);
    return Json::Value();
  });
}

void SyslogWriter::attach(sentrel::MessageQueue& queue_action) {
  queue_action.subscribe("", "EventSyslog", handler());
}

void SyslogWriter::detach(sentrel::MessageQueue& queue_action) {
  // The handler is built anew, so removal relies on it matching the one attach() made with the
  // same owner and name.
  queue_action.unsubscribe("", "EventSyslog", handler());
}

std::string SyslogWriter::format(int priority, const std::string& text, std::time_t when,
                                 int pid) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %T", &tm);
  // The mask drops any facility bits the caller passed: LOG_CRIT is 2, and 24 | 2 gives <26>.
  std::string out = "<" + std::to_string(LOG_DAEMON | (priority & LOG_PRIMASK)) + ">" + stamp +
                    " " + kIdent + "[" + std::to_string(pid) + "]: ";
  out.reserve(out.size() + text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and turn into blanks.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return out;
}

bool SyslogWriter::write(int priority, const std::string& text) {
  std::string line = format(priority, text, std::time(nullptr), static_cast<int>(::getpid()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int err = 0;
  if (fd_ < 0) {
    // A path as long as sun_path is refused too, as the copy includes the terminating NUL.
    err = EBADF;
  } else if (path_.size() >= sizeof addr.sun_path) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::sendto(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
      err = errno;
  }
  if (err == 0) {
    failing_.store(false);
    return true;
  }
  std::string why = "system log line dropped (" + path_ + "): " + std::strerror(err);
  // The exchange is atomic, so of several threads failing at once just one logs the warning.
  if (!failing_.exchange(true))
    log::get_logger("syslogwriter").warning(why);
  else
    log::get_logger("syslogwriter").debug(why);
  return false;
}

}  // namespace host
