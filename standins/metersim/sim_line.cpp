/*
 * Reads bytes from a serial line, cuts them into requests and sends back what the addressed meter
 * answers, spoiled by a fault rule when one is due. Run collects the bytes and Take empties them
 * request by request: CutRequest picks the next step from what LookAt finds in the framings, and
 * Serve gets the answer, logs it and delivers it. The order of m_stations decides which make is
 * asked first. Only the counters and the stop flag are atomic, so meters and fault rules have to
 * be added before Start.
 */
#include "standins/metersim/sim_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "standins/metersim/sim_clock.h"

namespace metersim {

namespace {

// B0 stands for an unknown rate; SetRawLine refuses it, since setting B0 on a tty means hanging
// up.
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

// write may take only part of the data, so the rest is tried again, as is a call cut short by a
// signal. A result of 0 counts as failure, or the loop could spin.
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
  // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
  t.c_cflag |= CREAD | CLOCAL;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

Line::Line(const Make& make, int fd, LineOptions options) : Line(fd, options) { StationOf(make); }

Line::Line(int fd, LineOptions options) : m_fd(fd), m_options(options) {
  if (!m_options.log.empty()) m_log = fopen(m_options.log.c_str(), "ae");
}

Line::~Line() {
  // The thread has to end before the log closes, because Serve writes to it.
  Stop();
  if (m_log) fclose(m_log);
}

void Line::Log(const Make& make, const Bytes& request, int address, bool answered) {
  if (!m_log) return;
  const time_t t = m_options.clock ? m_options.clock->Now() : time(nullptr);
  struct tm l = {};
  localtime_r(&t, &l);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &l);
  fprintf(m_log, "%s %d %s %s %s\n", when, address, make.CommandOf(request).c_str(), answered ? "answered" : "silent",
          make.Key().c_str());
  // Flushed per line, so that a reader of the file sees the request while the simulator still
  // runs.
  fflush(m_log);
}

Line::Station& Line::StationOf(const Make& make) {
  for (Station& s : m_stations)
    if (s.make == &make) return s;
  // Makes are told apart by the object's address, not by Key(). Growing the vector may move the
  // stations, so a Station reference or pointer must not be kept across a new make.
  m_stations.push_back(Station{&make, {}});
  return m_stations.back();
}

void Line::AddMeter(int address, std::unique_ptr<Meter> meter) {
  if (!m_stations.empty()) m_stations.front().meters[address] = std::move(meter);
}

void Line::AddMeter(const Make& make, int address, std::unique_ptr<Meter> meter) {
  StationOf(make).meters[address] = std::move(meter);
}

void Line::AddFault(const FaultRule& rule) { m_faultRules.push_back(rule); }

Meter* Line::MeterAt(int address) { return m_stations.empty() ? nullptr : MeterAt(*m_stations.front().make, address); }

Meter* Line::MeterAt(const Make& make, int address) {
  for (Station& s : m_stations) {
    if (s.make != &make) continue;
    auto it = s.meters.find(address);
    return it == s.meters.end() ? nullptr : it->second.get();
  }
  return nullptr;
}

void Line::Start() {
  // Cleared before the thread exists; otherwise a Start after a Stop would leave Run at once.
  m_stop = false;
  m_thread = std::thread([this] { Run(m_stop); });
}

void Line::Stop() {
  m_stop = true;
  // The join waits for an answer being sent, with its pauses; the joinable test allows a Stop
  // without a Start, or a second one.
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
  // At 9600 baud a byte takes 1041 us in whole numbers, so an 8-byte request costs 8328 us before
  // the answer begins.
  SleepMicros(usPerByte * static_cast<long long>(requestBytes));
  const size_t piece = 16;
  for (size_t at = 0; at < answer.size(); at += piece) {
    const size_t n = std::min(piece, answer.size() - at);
    // The wait comes before the write, because a piece has arrived only once its last byte is
    // through: 17 bytes go out as 16 after 16656 us and 1 after another 1041 us.
    SleepMicros(usPerByte * static_cast<long long>(n));
    if (!WriteAll(m_fd, answer.data() + at, n)) return;
  }
}

void Line::Serve(const Station& station, const Bytes& request) {
  if (m_options.echo) WriteAll(m_fd, request.data(), request.size());
  const Make& make = *station.make;
  const int address = make.AddressOf(request);
  auto it = station.meters.find(address);
  Meter* meter = it == station.meters.end() ? nullptr : it->second.get();
  if (!meter) {
    Log(make, request, address, false);
    return;
  }
  // Requests to an address without a meter are logged but neither counted here nor shown to the
  // fault rules.
  ++m_requests;
  Bytes answer = meter->Answer(request);
  FaultKind kind = FaultKind::Silence;
  int ms = 0;
  bool slow = false;
  const bool faulty = PickFault(m_faultRules, make.CommandOf(request), address, &kind, &ms, make.Key());
  if (faulty) {
    ++m_faults;
    answer = ApplyFault(kind, make, *meter, request, answer, address, &m_seed);
    slow = kind == FaultKind::Slow;
  }
  // Logged before anything of the answer is sent, so whoever has received the answer also finds
  // its log line.
  Log(make, request, address, !answer.empty());
  if (answer.empty()) return;
  if (faulty && kind == FaultKind::Late) SleepMicros(1000LL * ms);
  // Pieces skip Send and so its pacing: 10 bytes leave as 4, 4 and 2 with two pauses between.
  if (faulty && kind == FaultKind::Pieces) {
    for (size_t at = 0; at < answer.size(); at += 4) {
      if (at > 0) SleepMicros(1000LL * ms);
      if (!WriteAll(m_fd, answer.data() + at, std::min<size_t>(4, answer.size() - at))) return;
    }
    return;
  }
  Send(answer, request.size(), slow);
}

Line::Look Line::LookAt(const Bytes& pending, size_t at, bool final) const {
  Look look;
  const uint8_t* buf = pending.data() + at;
  const size_t len = pending.size() - at;
  for (const Station& s : m_stations) {
    const int n = s.make->FrameLength(buf, len);
    if (n == 0 || static_cast<size_t>(std::max(n, 0)) > len) {  // a length past the bytes: more are needed
      look.waiting = look.waiting || !final;
    } else if (n < 0) {
      // The smallest drop wins, so that no byte is lost that another make could still begin a
      // request with.
      look.drop = std::min(look.drop, static_cast<size_t>(-n));
    } else {
      const Bytes request(buf, buf + n);
      if (s.meters.count(s.make->AddressOf(request))) {
        look.addressed = &s;
        look.addressedLength = static_cast<size_t>(n);
        return look;
      }
      if (!look.other) {
        look.other = &s;
        look.otherLength = static_cast<size_t>(n);
      }
    }
  }
  return look;
}

Line::Cut Line::CutRequest(const Bytes& pending, bool final) const {
  Cut cut;
  const Look first = LookAt(pending, 0, final);
  if (first.addressed) {
    cut.station = first.addressed;
    cut.length = first.addressedLength;
    return cut;
  }
  if (first.waiting) {
    // Another make's request may follow bytes that one make still takes for the start of
    // its own; only a line of several makes can have those.
    for (size_t at = 1; m_stations.size() > 1 && at < pending.size(); ++at) {
      // Only an addressed frame counts here, whatever else the offset holds. With 5 stray bytes
      // before a 9-byte request the cut is skip 5, length 9.
      const Look later = LookAt(pending, at, false);
      if (later.addressed) {
        cut.station = later.addressed;
        cut.skip = at;
        cut.length = later.addressedLength;
        return cut;
      }
    }
    return cut;  // wait for more bytes
  }
  // Reached only when no make waits: a complete frame that no meter is addressed by may also be
  // the head of another make's longer request.
  if (first.other) {
    cut.station = first.other;
    cut.length = first.otherLength;
    return cut;
  }
  // If no make named a drop, as when all hold half a request on a quiet line, drop is still the
  // largest size_t and everything pending goes.
  cut.skip = std::min(first.drop, pending.size());
  return cut;
}

void Line::Take(Bytes& pending, bool final) {
  while (!pending.empty()) {
    const Cut cut = CutRequest(pending, final);
    if (!cut.station && cut.skip == 0) return;
    // The skipped bytes go first, because length counts from the request's own start.
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(cut.skip));
    if (!cut.station) continue;
    const Bytes request(pending.begin(), pending.begin() + static_cast<long>(cut.length));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(cut.length));
    Serve(*cut.station, request);
  }
}

void Line::Run(const std::atomic<bool>& stop) {
  Bytes pending;
  auto lastByte = std::chrono::steady_clock::now();
  while (!stop) {
    struct pollfd p = {m_fd, POLLIN, 0};
    // The timeout bounds how long an idle line takes to notice the stop flag and the quiet second.
    const int rc = poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) {
      if (!pending.empty() && std::chrono::steady_clock::now() - lastByte > std::chrono::seconds(1)) {
        // A half request stays half: what the other makes can take of it they take now.
        if (m_stations.size() > 1) Take(pending, true);
        // With a single make the half request is simply forgotten, so it cannot join onto the next
        // one.
        pending.clear();
      }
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
    Take(pending, false);
  }
}

}  // namespace metersim
