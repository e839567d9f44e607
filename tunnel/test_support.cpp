#include "tunnel/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ktltest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ktltest.XXXXXX";
  // mkdtemp() writes the final name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

// Returns the exit status, 127 if the program could not be executed, or -1 if fork or wait failed
// or a signal ended the child. No shell is involved, so arguments arrive unexpanded.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    // Plain exit() would run static destructors in the child, and the one in keyDir() would delete
    // the directory the parent still uses.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::vector<uint8_t> readBytes(const std::string& path) {
  std::string s = readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

KeyPair makeKey(const std::string& dir, const std::string& name) {
  KeyPair k;
  k.pemPath = dir + "/" + name + ".pem";
  const std::string der = dir + "/" + name + ".der";
  const std::string pub = dir + "/" + name + ".pub.der";
  // The order counts: both conversions read the PEM file made by the first command, and a failure
  // skips the rest.
  if (run({"openssl", "genrsa", "-traditional", "-out", k.pemPath, "1024"}) != 0 ||
      run({"openssl", "rsa", "-in", k.pemPath, "-outform", "DER", "-traditional", "-out", der}) != 0 ||
      run({"openssl", "rsa", "-in", k.pemPath, "-pubout", "-outform", "DER", "-out", pub}) != 0)
    throw std::runtime_error("openssl could not make a key");
  k.privateDer = readBytes(der);
  k.publicDer = readBytes(pub);
  return k;
}

TempDir& keyDir() {
  static TempDir dir;
  return dir;
}

}  // namespace

const KeyPair& testKey() {
  static KeyPair k = makeKey(keyDir().path(), "client");
  return k;
}

const KeyPair& otherTestKey() {
  static KeyPair k = makeKey(keyDir().path(), "other");
  return k;
}

FakeAuthDaemon::FakeAuthDaemon(std::string socketPath, std::vector<uint8_t> key, uint32_t lookup)
    : publicKey(std::move(key)), lookupValue(lookup), path_(std::move(socketPath)) {
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // A socket file left at this path would make bind() fail.
  unlink(path_.c_str());
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 4) != 0)
    throw std::runtime_error("fake auth daemon cannot listen on " + path_);
  // Started last, so clients can connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeAuthDaemon::~FakeAuthDaemon() {
  stop_ = true;
  // Joined before the close, so serve() never polls a closed descriptor; its 50 ms poll timeouts
  // let it notice stop_.
  thread_.join();
  close(listen_);
  unlink(path_.c_str());
}

std::vector<FakeAuthDaemon::Frame> FakeAuthDaemon::frames() {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

bool FakeAuthDaemon::waitFrames(size_t count, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (frames().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look catches a frame that came during the final sleep, and gives a zero timeout one
  // check.
  return frames().size() >= count;
}

void FakeAuthDaemon::serve() {
  while (!stop_) {
    pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    handle(fd);
    close(fd);
  }
}

void FakeAuthDaemon::handle(int fd) {
  auto readAll = [&](uint8_t* buf, size_t n) {
    size_t got = 0;
    // A stream socket may deliver a frame in pieces, so reading goes on until n bytes are in, the
    // peer closes or stop_ is set.
    while (got < n && !stop_) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  };
  auto reply = [&](uint16_t type, const std::vector<uint8_t>& payload) {
    uint8_t header[8];
    // exchange() reads and clears the flag in one step, so one request spoils just one reply.
    uint32_t magic = badMagicOnce.exchange(false) ? 0x12345678u : 0xCDEF1234u;
    uint16_t length = static_cast<uint16_t>(payload.size());
    memcpy(header, &magic, 4);
    memcpy(header + 4, &length, 2);
    memcpy(header + 6, &type, 2);
    // Without MSG_NOSIGNAL a peer that has hung up would raise SIGPIPE and could end the test
    // process.
    send(fd, header, 8, MSG_NOSIGNAL);
    if (!payload.empty()) send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
  };
  while (!stop_) {
    uint8_t header[8];
    if (!readAll(header, 8)) return;
    uint16_t length, type;
    memcpy(&length, header + 4, 2);
    memcpy(&type, header + 6, 2);
    std::vector<uint8_t> payload(length);
    if (length && !readAll(payload.data(), length)) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Recorded before the reply goes out, so a client holding its answer will find its frame in
      // frames().
      frames_.push_back(Frame{type, payload});
    }
    if (type == 5) {
      const bool oversize = oversizeLookupOnce.exchange(false);
      std::vector<uint8_t> r(oversize ? 13 : static_cast<size_t>(lookupReplySize.load()), 0);
      uint32_t v = lookupValue;
      // The value goes in big-endian: 0x01020304 fills r[8] to r[11] with 1, 2, 3, 4. A shorter
      // reply stays all zeros.
      if (r.size() >= 12) {
        r[8] = static_cast<uint8_t>(v >> 24);
        r[9] = static_cast<uint8_t>(v >> 16);
        r[10] = static_cast<uint8_t>(v >> 8);
        r[11] = static_cast<uint8_t>(v);
      }
      const bool bad = r.size() > 12;
      reply(6, r);
      if (bad) return;  // the client drops such a connection
    } else if (type == 1) {
      std::vector<uint8_t> r(8, 0);
      r.insert(r.end(), publicKey.begin(), publicKey.end());
      // A negative size keeps the natural length. Otherwise the reply is cut or padded with 0xAB:
      // 4 leaves four zero bytes and no key.
      if (keyReplySize >= 0) r.resize(static_cast<size_t>(keyReplySize.load()), 0xAB);
      reply(2, r);
    }
  }
}

int boundLoopbackSocket(int type, sockaddr_in& addr) {
  int s = socket(AF_INET, type, 0);
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which getsockname() reads back into
  // addr. The caller must close the socket.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return s;
}

uint16_t freePort(int type) {
  sockaddr_in addr;
  int s = boundLoopbackSocket(type, addr);
  // Nothing holds the port after this close, so the caller should bind it soon.
  close(s);
  return ntohs(addr.sin_port);
}

}  // namespace ktltest
