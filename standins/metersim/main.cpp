// metersim: simulated heat meters on a serial line, for tests and `make run`.
//
//   metersim --make esko-mtr-06 --line /path/to/tty --addr 1,2 [--clock host]
//            [--baud 9600] [--pace] [--hours 48] [--days 7] [--version N] [--fault RULE]...
//   metersim --line /path/to/tty --make tsrv-042 --addr 1 --make magika-axxx --addr 2 ...
//
// Every --make adds that make's meters to the line; the meter settings after it (--addr,
// --hours, --days, --systems, --model, --model-text, --version, --flash, --data) are its own, those given
// before the first --make hold for every make. Serves until SIGINT or SIGTERM. See
// README.md beside this file for the faults.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_faults.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_make.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

void Usage(FILE* to) {
  fprintf(to,
          "usage: metersim --line TTY [--clock host|fixed:TIME|start:TIME] [--baud 9600] [--pace] [--echo]\n"
          "                [--log FILE] [--fault RULE]... MAKE...\n"
          "  MAKE: --make KEY --addr N[,N...] [--hours 48] [--days 7] [--systems N] [--model N]\n"
          "        [--model-text TEXT] [--version N] [--flash N] [--data FILE]\n"
          "        (several on one line; meter settings before the first --make hold for all)\n"
          "  TIME: local YYYY-MM-DDTHH:MM:SS\n"
          "  RULE: KIND[:cmd=PREFIX][:addr=N][:make=KEY][:from=K][:count=C], KIND one of\n"
          "        silence, garbage, checksum, short, address, error, noise, colon, cr, data, before,\n"
          "        xor, command, late, pieces (these two also take :ms=N), blocks, function, unclosed,\n"
          "        chatter, start, length, slow\n"
          "  --flash N: the archive flash kind a TEM-106 reports (default 7972)\n"
          "  makes:");
  for (const std::string& k : metersim::MakeKeys()) fprintf(to, " %s", k.c_str());
  fprintf(to, "\n");
}

bool ParseNumber(const char* text, int min, int max, int* out) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// One --make of the command line with the meter settings that follow it.
struct MakeGroup {
  const metersim::Make* make = nullptr;
  std::string addresses;
  metersim::MeterOptions options;
};

// Adds the meters of `group` to `line`; false (after a message) on a bad address list.
bool AddMeters(const MakeGroup& group, metersim::Line* line) {
  metersim::MeterOptions options = group.options;
  size_t at = 0;
  while (at <= group.addresses.size()) {
    const size_t comma = group.addresses.find(',', at);
    const std::string one = group.addresses.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int address;
    // Up to eight decimal digits: the KM-5 and Teleross-TM addresses are wider than a byte.
    if (!ParseNumber(one.c_str(), 0, 99999999, &address)) {
      fprintf(stderr, "metersim: bad address \"%s\"\n", one.c_str());
      return false;
    }
    if (line->MeterAt(*group.make, address)) {
      fprintf(stderr, "metersim: two %s meters at address %d\n", group.make->Key().c_str(), address);
      return false;
    }
    options.address = address;
    line->AddMeter(*group.make, address, group.make->NewMeter(options));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  metersim::Clock clock;
  metersim::LineOptions lineOptions;
  // Settings before the first --make go to every make; each --make starts from them.
  MakeGroup common;
  std::vector<MakeGroup> groups;
  std::vector<metersim::FaultRule> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    MakeGroup& group = groups.empty() ? common : groups.back();
    metersim::MeterOptions& meterOptions = group.options;
    std::string error;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--pace") {
      lineOptions.pace = true;
    } else if (a == "--echo") {
      lineOptions.echo = true;
    } else if (!hasValue) {
      Usage(stderr);
      return 2;
    } else if (a == "--make") {
      MakeGroup next = common;
      next.make = metersim::FindMake(argv[++i]);
      if (!next.make) {
        fprintf(stderr, "metersim: unknown make \"%s\"\n", argv[i]);
        Usage(stderr);
        return 2;
      }
      groups.push_back(next);
    } else if (a == "--line") {
      line = argv[++i];
    } else if (a == "--addr") {
      group.addresses = argv[++i];
    } else if (a == "--clock") {
      if (!metersim::Clock::Parse(argv[++i], &clock, &error)) {
        fprintf(stderr, "metersim: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--baud") {
      if (!ParseNumber(argv[++i], 1200, 115200, &lineOptions.baud)) {
        fprintf(stderr, "metersim: bad baud rate\n");
        return 2;
      }
    } else if (a == "--hours") {
      if (!ParseNumber(argv[++i], 1, 1504, &meterOptions.hours)) {
        fprintf(stderr, "metersim: --hours takes 1 to 1504\n");
        return 2;
      }
    } else if (a == "--days") {
      if (!ParseNumber(argv[++i], 1, 480, &meterOptions.days)) {
        fprintf(stderr, "metersim: --days takes 1 to 480\n");
        return 2;
      }
    } else if (a == "--log") {
      lineOptions.log = argv[++i];
    } else if (a == "--model") {
      if (!ParseNumber(argv[++i], 1, 7, &meterOptions.model)) {
        fprintf(stderr, "metersim: --model takes 1 to 7\n");
        return 2;
      }
    } else if (a == "--model-text") {
      meterOptions.modelText = argv[++i];
    } else if (a == "--systems") {
      if (!ParseNumber(argv[++i], 1, 4, &meterOptions.systems)) {
        fprintf(stderr, "metersim: --systems takes 1 to 4\n");
        return 2;
      }
    } else if (a == "--data") {
      meterOptions.data = argv[++i];
    } else if (a == "--version") {
      if (!ParseNumber(argv[++i], 1, 65535, &meterOptions.version)) {
        fprintf(stderr, "metersim: --version takes 1 to 65535\n");
        return 2;
      }
    } else if (a == "--flash") {
      if (!ParseNumber(argv[++i], 0, 65535, &meterOptions.flash)) {
        fprintf(stderr, "metersim: --flash takes 0 to 65535\n");
        return 2;
      }
    } else if (a == "--fault") {
      metersim::FaultRule rule;
      if (!metersim::ParseFault(argv[++i], &rule, &error)) {
        fprintf(stderr, "metersim: %s\n", error.c_str());
        return 2;
      }
      faults.push_back(rule);
    } else {
      Usage(stderr);
      return 2;
    }
  }
  bool complete = !groups.empty() && !line.empty();
  for (const MakeGroup& g : groups) complete = complete && !g.addresses.empty();
  if (!complete) {
    Usage(stderr);
    return 2;
  }
  const int fd = open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || !metersim::SetRawLine(fd, lineOptions.baud)) {
    fprintf(stderr, "metersim: cannot open %s as a serial line: %s\n", line.c_str(), strerror(errno));
    return 1;
  }
  lineOptions.clock = &clock;
  metersim::Line sim(fd, lineOptions);
  std::string served;
  for (MakeGroup& g : groups) {
    g.options.clock = &clock;
    if (!AddMeters(g, &sim)) return 2;
    served += std::string(served.empty() ? "" : ", ") + g.make->Key() + " at " + g.addresses;
  }
  for (const metersim::FaultRule& f : faults) sim.AddFault(f);

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  fprintf(stderr, "metersim: %s on %s\n", served.c_str(), line.c_str());
  sim.Run(g_stop);
  fprintf(stderr, "metersim: %llu requests, %llu with a fault\n", static_cast<unsigned long long>(sim.Requests()),
          static_cast<unsigned long long>(sim.Faults()));
  close(fd);
  return 0;
}
