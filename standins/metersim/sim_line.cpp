#include "standins/metersim/sim_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

void SleepMicros(long long us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

bool WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SetRawLine(int fd, int baud) {
  const speed_t speed = SpeedOf(baud);
  struct termios t;
  if (speed == B0 || tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag |= CREAD | CLOCAL;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

Line::Line(const Make& make, int fd, LineOptions options) : m_make(make), m_fd(fd), m_options(options) {
  if (!m_options.log.empty()) m_log = fopen(m_options.log.c_str(), "ae");
}

Line::~Line() {
  Stop();
  if (m_log) fclose(m_log);
}

void Line::Log(const Bytes& request, int address, bool answered) {
  if (!m_log) return;
  const time_t t = m_options.clock ? m_options.clock->Now() : time(nullptr);
  struct tm l = {};
  localtime_r(&t, &l);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &l);
  fprintf(m_log, "%s %d %s %s\n", when, address, m_make.CommandOf(request).c_str(), answered ? "answered" : "silent");
  fflush(m_log);
}

void Line::AddMeter(int address, std::unique_ptr<Meter> meter) { m_meters[address] = std::move(meter); }

void Line::AddFault(const FaultRule& rule) { m_faultRules.push_back(rule); }

Meter* Line::MeterAt(int address) {
  auto it = m_meters.find(address);
  return it == m_meters.end() ? nullptr : it->second.get();
}

void Line::Start() {
  m_stop = false;
  m_thread = std::thread([this] { Run(m_stop); });
}

void Line::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void Line::Send(const Bytes& answer, size_t requestBytes, bool slow) {
  if (slow) {
    const size_t half = answer.size() / 2;
    if (!WriteAll(m_fd, answer.data(), half)) return;
    SleepMicros(1000LL * kSlowPauseMs);
    WriteAll(m_fd, answer.data() + half, answer.size() - half);
    return;
  }
  if (!m_options.pace) {
    WriteAll(m_fd, answer.data(), answer.size());
    return;
  }
  // Ten bits a byte: start, eight data bits, stop.
  const long long usPerByte = 10LL * 1000000 / m_options.baud;
  SleepMicros(usPerByte * static_cast<long long>(requestBytes));
  const size_t piece = 16;
  for (size_t at = 0; at < answer.size(); at += piece) {
    const size_t n = std::min(piece, answer.size() - at);
    SleepMicros(usPerByte * static_cast<long long>(n));
    if (!WriteAll(m_fd, answer.data() + at, n)) return;
  }
}

void Line::Serve(const Bytes& request) {
  if (m_options.echo) WriteAll(m_fd, request.data(), request.size());
  const int address = m_make.AddressOf(request);
  Meter* meter = MeterAt(address);
  if (!meter) {
    Log(request, address, false);
    return;
  }
  ++m_requests;
  Bytes answer = meter->Answer(request);
  FaultKind kind = FaultKind::Silence;
  int ms = 0;
  bool slow = false;
  const bool faulty = PickFault(m_faultRules, m_make.CommandOf(request), address, &kind, &ms);
  if (faulty) {
    ++m_faults;
    answer = ApplyFault(kind, m_make, *meter, request, answer, address, &m_seed);
    slow = kind == FaultKind::Slow;
  }
  Log(request, address, !answer.empty());
  if (answer.empty()) return;
  if (faulty && kind == FaultKind::Late) SleepMicros(1000LL * ms);
  if (faulty && kind == FaultKind::Pieces) {
    for (size_t at = 0; at < answer.size(); at += 4) {
      if (at > 0) SleepMicros(1000LL * ms);
      if (!WriteAll(m_fd, answer.data() + at, std::min<size_t>(4, answer.size() - at))) return;
    }
    return;
  }
  Send(answer, request.size(), slow);
}

void Line::Run(const std::atomic<bool>& stop) {
  Bytes pending;
  auto lastByte = std::chrono::steady_clock::now();
  while (!stop) {
    struct pollfd p = {m_fd, POLLIN, 0};
    const int rc = poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) {
      if (!pending.empty() && std::chrono::steady_clock::now() - lastByte > std::chrono::seconds(1)) pending.clear();
      continue;
    }
    uint8_t buf[512];
    const ssize_t n = read(m_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The other end is not open (yet): wait instead of spinning on the hang-up.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    lastByte = std::chrono::steady_clock::now();
    pending.insert(pending.end(), buf, buf + n);
    for (;;) {
      const int len = m_make.FrameLength(pending.data(), pending.size());
      if (len == 0) break;
      if (len < 0) {
        pending.erase(pending.begin(), pending.begin() + std::min<size_t>(static_cast<size_t>(-len), pending.size()));
        continue;
      }
      const Bytes request(pending.begin(), pending.begin() + len);
      pending.erase(pending.begin(), pending.begin() + len);
      Serve(request);
    }
  }
}

}  // namespace metersim
