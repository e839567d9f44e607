// Options, configuration file, pid file and daemon start (members of KTLConnectionManager).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "tunnel/connection_manager.h"
#include "tunnel/log.h"
#include "tunnel/pem.h"
#include "common/syspaths.h"
#include "tunnel/crypto/ktl_registry.h"

void KTLConnectionManager::usage() const {
  if (role_ == KTL_ROLE_SERVER)
    fprintf(stderr, "Usage: tunnelserver [options] [<listen-address>][:<listen-port>]\n");
  else
    fprintf(stderr, "Usage: tunnelclient [options] <server-address>[:<server-port>]\n");
  fprintf(stderr,
          "Options:\n  -c <config-file>\tconfiguration file path (default is %s)\n  -l "
          "<log-file>\t\tlog file path (default is %s)\n  -p <pid-file>\t\tfile path to store "
          "process PID (default is %s)\n  -v\t\t\tverbose output\n  -vv\t\t\tmore verbose "
          "output\n",
          ktlDefaultConfigFile(role_).c_str(), ktlDefaultLogFile().c_str(),
          ktlDefaultPidFile(role_).c_str());
  if (role_ == KTL_ROLE_CLIENT) fprintf(stderr, "  -T\t\t\tuse TCP for connection\n");
}

// Called for the command-line address first, then for the config entries in file order. False
// means an unusable value and stops the start; keys unknown here or meant for the other role
// return true without effect.
bool KTLConnectionManager::applyConfigEntry(const std::string& section, const std::string& key,
                                            const std::string& value) {
  // Inside a section only Enable matters here, its value compared without regard to case: "off" in
  // section x puts x in disabled_, while a value outside the list changes nothing and does not
  // take the section out again.
  if (!section.empty()) {
    if (key == "Enable") {
      static const char* const kNo[] = {"NO", "N", "OFF", "0"};
      for (const char* no : kNo)
        if (strcasecmp(value.c_str(), no) == 0) disabled_.insert(section);
    }
    return true;
  }
  const char* addressKey = role_ == KTL_ROLE_SERVER ? "ListenAddress" : "Server";
  if (key == addressKey) {
    // The first address wins. parseArguments() handles the command line before the file, so an
    // address given there overrides the configured one.
    if (addressGiven_) return true;
    // "host:5000" gives colon 4, host "host" and port 5000. Without a colon substr() takes the
    // whole text and the port stays as it was. ":5000" is accepted for a server, with an empty
    // host, and refused for a client.
    const size_t colon = value.find(':');
    serverHost_ = value.substr(0, colon);
    if (serverHost_.empty() && !(role_ == KTL_ROLE_SERVER && colon != std::string::npos))
      return false;
    if (colon != std::string::npos) {
      const unsigned long port = strtoul(value.c_str() + colon + 1, nullptr, 10);
      // Checked before the cast, which would turn 65536 into 0; text without digits also arrives
      // as 0 and is refused.
      if (port < 1 || port > 65535) return false;
      serverPort_ = static_cast<uint16_t>(port);
    }
    addressGiven_ = true;
    return true;
  }
  if (key == "SecretKey") {
    FILE* f = fopen(value.c_str(), "r");
    if (!f) {
      logMessage(1, "Cannot read file %s", value.c_str());
      return false;
    }
    std::vector<unsigned char> der;
    const bool read = readPemBlock(f, der, kRsaKeyBegin, kRsaKeyEnd);
    fclose(f);
    std::unique_ptr<KTLCryptoHostAuth> auth = read ? createHostAuth("rsa") : nullptr;
    const bool imported =
        auth && auth->importPrivateKey(der.data(), static_cast<int>(der.size()));
    // The key bytes are not left lying in freed memory.
    if (!der.empty()) memset(der.data(), 0, der.size());
    if (!imported) {
      logMessage(1, "%s: invalid key format", value.c_str());
      return false;
    }
    hostAuth_ = std::move(auth);
    return true;
  }
  if (key == "LogFile") {
    // Already filled when -l was given, so the command line wins; among repeated entries the first
    // one does.
    if (logFilePath_.empty()) logFilePath_ = value;
    return true;
  }
  if (key == "PidFile") {
    if (pidFilePath_.empty()) pidFilePath_ = value;
    return true;
  }
  if (key == "SetTimeCommand" && role_ == KTL_ROLE_CLIENT) {
    setTimeCommand_ = value;
    return true;
  }
  if (key == "AuthUser" && role_ == KTL_ROLE_SERVER) {
    // Besides root, the one user whose authorization daemon we trust.
    const passwd* pw = getpwnam(value.c_str());
    if (!pw) return false;
    authUser_ = pw->pw_uid;
    return true;
  }
  return true;
}

// Creates the file exclusively and leaves pidFd_ open; parseArguments() writes the number once the
// final process id is known.
bool KTLConnectionManager::createPidFile() {
  if (pidFilePath_.empty()) pidFilePath_ = ktlDefaultPidFile(role_);
  const char* path = pidFilePath_.c_str();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  pidFd_ = open(path, flags, 0644);
  if (pidFd_ < 0 && errno == EEXIST) {
    long pid = 0;
    bool haveNumber = false;
    const int in = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in >= 0) {
      char text[32] = {};
      const ssize_t n = read(in, text, sizeof text - 1);
      close(in);
      if (n > 0) {
        char* end = nullptr;
        pid = strtol(text, &end, 10);
        // The text 812 gives pid 812 and, if /proc/812 exists, refuses the start. Empty text,
        // "abc" or "0" gives no usable number, so the file counts as stale.
        haveNumber = end != text && pid > 0;
      }
    }
    struct stat st;
    if (haveNumber && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
      logMessage(1, "Cannot create file %s - process already started?", path);
      return false;
    }
    // Stale: replace it, again without following a link planted in its place.
    if (unlink(path) != 0 && errno != ENOENT) return false;
    // Still exclusive: if another process creates the path after the unlink, this open fails
    // instead of sharing its file.
    pidFd_ = open(path, flags, 0644);
    if (pidFd_ < 0) return false;
  } else if (pidFd_ < 0) {
    logMessage(1, "Cannot create file %s - re-run as root", path);
    return false;
  }
  pidCreated_ = true;
  return true;
}

// Arguments come first because they name the config file and take precedence over it; the pid file
// comes after the settings that may name it, and before plugins load.
bool KTLConnectionManager::parseArguments(char** argv, OptionCallback callback) {
  addressGiven_ = false;
  serverPort_ = ktlDefaultPort();
  std::string configPath = ktlDefaultConfigFile(role_);
  executablePath_ = argv[0] ? argv[0] : "";
  char exe[1024];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink() adds no terminator, so the length is passed on; if it fails, argv[0] remains.
  if (n >= 1 && n <= 1023) executablePath_.assign(exe, static_cast<size_t>(n));

  bool bad = false;
  for (char** arg = argv + 1; *arg && !bad; ++arg) {
    const char* a = *arg;
    if (a[0] != '-') {
      if (serverHost_.empty() &&
          !applyConfigEntry("", role_ == KTL_ROLE_SERVER ? "ListenAddress" : "Server", a))
        bad = true;
      continue;
    }
    const char option = a[1];
    if (option == 'c' || option == 'l' || option == 'p') {
      if (!arg[1]) {
        bad = true;
        break;
      }
      ++arg;
      if (option == 'c') configPath = *arg;
      if (option == 'l') logFilePath_ = *arg;
      if (option == 'p') pidFilePath_ = *arg;
    } else if (option == 'v') {
      // -v counts one and gives verbosity 4, -vv gives 5; another letter after the v's makes the
      // option invalid.
      int count = 0;
      const char* p = a + 1;
      while (*p == 'v') ++count, ++p;
      if (*p) bad = true;
      else verbosity_ = 3 + count;
    } else if (option == 'D' || option == 'd') {
      daemon_ = true;
    } else if (option == 'T' && role_ == KTL_ROLE_CLIENT) {
      useTcp_ = true;
    } else if (!(callback && callback(arg))) {
      bad = true;
    }
  }
  if (bad) {
    usage();
    return false;
  }
  logInit(verbosity_, stderr);

  FILE* f = fopen(configPath.c_str(), "r");
  if (!f) {
    logMessage(1, "Error reading configuration file %s", configPath.c_str());
    return false;
  }
  std::vector<ConfigEntry> entries;
  uint32_t errorLine = 0;
  const bool parsed = readConfigFile(f, entries, errorLine);
  fclose(f);
  if (!parsed) {
    logMessage(1, "Error parsing config file %s at line %u", configPath.c_str(), errorLine);
    return false;
  }
  allocatePollTable();
  for (const ConfigEntry& e : entries) {
    if (!applyConfigEntry(e.section, e.key, e.value)) {
      logMessage(1, "Config file %s: invalid parameter at line %u", configPath.c_str(), e.line);
      return false;
    }
  }
  if (role_ == KTL_ROLE_CLIENT) {
    if (!hostAuth_) {
      logMessage(1, "No private key specified");
      return false;
    }
    if (serverHost_.empty()) {
      logMessage(1, "No server address specified");
      return false;
    }
  }
  if (!createPidFile()) return false;
  loadPlugins(entries);
  // A nonzero count here cancels the start, undoing plugins and pid file so that the next start
  // finds no leftover.
  if (logCount(0) != 0) {
    unloadPlugins();
    close(pidFd_);
    pidFd_ = -1;
    unlink(pidFilePath_.c_str());
    pidCreated_ = false;
    return false;
  }
  if (daemon_) {
    // The log is opened before daemon(), which points stderr at /dev/null; if the open fails,
    // later messages are lost there. The argument 1 keeps the working directory, so relative paths
    // still hold.
    if (logFilePath_.empty()) logFilePath_ = ktlDefaultLogFile();
    logFile_ = fopen(logFilePath_.c_str(), "a");
    if (logFile_)
      logInit(verbosity_, logFile_);
    else
      logMessage(2, "Cannot open log file %s for writing, logging is disabled",
                 logFilePath_.c_str());
    if (daemon(1, 0) != 0) return false;
  }
  // Taken after daemon(), whose fork gives the surviving process a new id; the descriptor opened
  // earlier is inherited.
  const std::string pid = std::to_string(getpid()) + "\n";
  const bool written = write(pidFd_, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  close(pidFd_);
  pidFd_ = -1;
  return written;
}
