// The archive table of vistpoller: every make of normal mode as the daemon builds and runs it
// (its wrapper from the start-up table, its settings from the configuration-service
// stand-in, its line opened by the wrapper, its bus loop's passes), against metersim's
// meter of that make in this process, with one archive file failing against a control run
// (tests/integration/archive_ledger/ledger_table.h says what each row proves).
//
// To look into a row: LEDGER_SHOW_WORK=1 prints the meter's requests of each pass, with
// LEDGER_LOG_LEVEL set the ledger state and the failing file after each pass of a failing
// row are shown beside a failure, LEDGER_LINE_LOG=<folder> has metersim note every
// request in <folder>/<meter id>.line.log.
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "common/syspaths.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_make.h"
#include "tests/integration/archive_ledger/ledger_table.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pty.h"
#include "tests/support/wait_until.h"
#include "vistpoller/ArchiveFile.h"
#include "vistpoller/ConfigFetch.h"
#include "vistpoller/HCDBaseDriver.h"
#include "vistpoller/MeterTrees.h"
#include "vistpoller/UniLog.h"
#include "vistpoller/SingleBus.h"
#include "vistpoller/Startup.h"
#include "vistpoller/VistClock.h"
#include "vistpoller/km5/KM5_base.h"
#include "vistpoller/sa94/SA94.h"
#include "vistpoller/vist/VIST_base.h"
#include "vistpoller/vistmodbus/VISTmodbus_base.h"

namespace {

using namespace ledgertable;

// A make as normal mode names it, the configuration service describes it and metersim
// simulates it.
struct VistMake {
  const char* name;          // of the rows
  const char* meterName;     // the command line's meter name ("vistpoller <name> -r <id>")
  const char* manufacturer;  // of the settings
  const char* simKey;        // metersim's make
  int address;
  int systems;  // heat systems of the settings (0: none named)
  int model = 0;
  int version = 0;
  const char* modelText = "";
  int simSystems = 0;
  bool headerTotals = false;  // the totals codes carry one line a download (the VIST makes)
  bool singleBus = false;     // run in single-bus mode ("vistpoller <word> -j <id>")
};

// The meter's clock at the first pass: late in the evening, so that the passes six hours
// apart cross midnight and every walk gets records of its own.
const char* const kFirstClock = "2026-06-25T20:15:30";
// The records the simulated meters keep: more than two passes' worth, so that a record a file
// lacked is still held when the walk after the failing one comes back for it.
const int kHours = 14;
const int kDays = 3;

// The daemon's clock (vist::now) and its sleeps: a sleep moves the clock on, the table sets
// it for each pass.
int64_t g_board = 0;

// One meter of the daemon in this process, on its own line with its own simulated meter.
// Start and Stop are the daemon's start and stop: the wrapper and its drivers are made anew,
// and only what the daemon keeps in files is carried over.
class VistRun {
 public:
  // `pty`: the line; the meter on its far end, the daemon opens its near end by name.
  VistRun(const VistMake& make, std::string id, PtyPair& pty) : make_(make), id_(std::move(id)), pty_(pty) {
    const metersim::Make* sim = metersim::FindMake(make.simKey);
    if (!sim) return;
    metersim::MeterOptions o;
    o.address = make.address;
    o.hours = kHours;
    o.days = kDays;
    o.model = make.model;
    o.version = make.version;
    o.modelText = make.modelText;
    o.systems = make.simSystems;
    line_ = StartSimulatedMeter(*sim, pty_.master, id_, &clock_, o);
  }
  ~VistRun() {
    Stop();
    if (line_) line_->Stop();
  }
  bool HasMeter() const { return line_ != nullptr; }
  const std::string& LinePath() const { return pty_.slave_path; }

  void SetClocks(int64_t meter, int64_t board) {
    clock_ = metersim::Clock(metersim::Clock::Mode::Fixed, static_cast<time_t>(meter));
    g_board = board;
  }

  // Starts the daemon for this meter as runNormal does: the wrapper of the meter name, its
  // settings, its line; then its drivers' settings and port (the first step of its loop).
  bool Start(std::string* why) {
    // The meter's folders and its Connected items, as the start-up makes them.
    general_.reset(new UniLog(UniLog::kToFile, syspaths::path("/tmp/uni_logs.general.txt"), ""));
    vistfiles::setFilesLog(general_.get());
    VistPoller poller(*general_);
    poller.g_uuid_list = {id_};
    poller.initDirectories();
    if (make_.singleBus) {
      bus_.reset(new SingleBus());
      bus_->setReporter([](const std::string&) {});
      bus_->addDrivers({id_});
      return true;
    }
    for (const NormalDriverRow& row : normalDrivers())
      if (make_.meterName == std::string(row.meterName) && row.create) driver_.reset(row.create({id_}));
    if (!driver_) {
      *why = std::string("no driver for ") + make_.meterName;
      return false;
    }
    rpcGetConfig(*driver_);
    driver_->open_tty();
    if (driver_->tty_fd < 0) {
      *why = "the line did not open: " + driver_->lineError;
      return false;
    }
    // A reply ends after 0.2 s of silence rather than the line's own wait (the table is about
    // what reaches the files, not about the pacing of a line).
    struct termios t;
    if (tcgetattr(driver_->tty_fd, &t) == 0 && t.c_cc[VTIME] > 2) {
      t.c_cc[VTIME] = 2;
      tcsetattr(driver_->tty_fd, TCSANOW, &t);
    }
    if (auto* v = dynamic_cast<VIST_base*>(driver_.get())) v->prepareDrivers();
    if (auto* m = dynamic_cast<VISTmodbus_base*>(driver_.get())) m->prepareDrivers();
    if (auto* k = dynamic_cast<KM5_base*>(driver_.get())) k->configureDrivers();
    return true;
  }

  void Stop() {
    bus_.reset();
    driver_.reset();
    vistfiles::setFilesLog(nullptr);
    general_.reset();
  }

  // One pass of the wrapper's loop (for the SA-94, its run_main). False (with `why`) when the
  // meter was not connected after it.
  bool Pass(std::string* why) {
    if (bus_) {
      bus_->runPass();
    } else if (auto* v = dynamic_cast<VIST_base*>(driver_.get())) {
      v->runCycle();
    } else if (auto* m = dynamic_cast<VISTmodbus_base*>(driver_.get())) {
      m->tick();
    } else if (auto* k = dynamic_cast<KM5_base*>(driver_.get())) {
      k->pollPass();
    } else {
      driver_->run_main();
    }
    const std::string connected = read_file(syspaths::path("/tmp/" + id_ + "/1/tc_items/Connected"));
    if (connected.empty() || connected[0] != '1') {
      *why = "not connected after the pass (\"" + connected + "\")";
      return false;
    }
    return true;
  }

  uint64_t Requests() const { return line_->Requests(); }
  std::string ArchiveDir() const { return syspaths::path("/mnt/storage/" + id_); }

 private:
  const VistMake& make_;
  std::string id_;
  PtyPair& pty_;
  metersim::Clock clock_;
  std::unique_ptr<metersim::Line> line_;
  std::unique_ptr<UniLog> general_;
  std::unique_ptr<HCDBaseDriver> driver_;
  std::unique_ptr<SingleBus> bus_;
};

std::string LedgerStates(const std::string& meterDir) {
  std::string all;
  DIR* d = opendir(meterDir.c_str());
  if (!d) return all;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("ledger_", 0) == 0) all += "[" + name + "]\n" + read_file(meterDir + "/" + name);
  }
  closedir(d);
  return all;
}

bool MakeDirs(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

// The configuration-service stand-in with both runs' meters, and the daemon pointed at it.
class ConfigService {
 public:
  ConfigService(const std::string& dir, const VistMake& make, const std::map<std::string, std::string>& lines) {
    std::string settings = "{";
    for (const auto& l : lines) {
      if (settings.size() > 1) settings += ", ";
      settings += "\"" + l.first + "\": {\"serial\": " + std::to_string(make.address) + ", \"manufacturer\": \"" +
                  make.manufacturer + "\", \"port_alias\": \"serial485.1\", \"port_params\": {\"name\": \"" +
                  l.second + "\", \"speed\": 9600, \"parity\": \"N\"}";
      if (make.systems > 0) {
        settings += ", \"systems\": {";
        for (int s = 1; s <= make.systems; ++s)
          settings += std::string(s > 1 ? ", " : "") + "\"system_" + std::to_string(s) + "_type\": \"heat\"";
        settings += "}";
      }
      settings += "}";
    }
    settings += "}";
    write_file(dir + "/settings.json", settings);
    service_.reset(new testsupport::ChildProcess({HMCONFIG_BINARY, dir + "/settings.json", "0"}));
    int port = 0;
    if (testsupport::wait_until([&] { return sscanf(service_->output().c_str(), "port %d", &port) == 1; },
                                std::chrono::seconds(20)))
      setenv("CTL_PORT_HMCONFIG", std::to_string(port).c_str(), 1);
    ok_ = port > 0;
  }
  ~ConfigService() { unsetenv("CTL_PORT_HMCONFIG"); }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> service_;
  bool ok_ = false;
};

// Archive files as vistpoller's are compared: the files of record lines, not the drivers'
// own state files beside them (_hPrevE, _EXISTS_FIRST_RECORD, ...), which hold no line
// "<time>,<quality>,<value>".
Files RecordFiles(const std::string& meterDir) {
  Files files = ArchiveFiles(meterDir);
  for (auto it = files.begin(); it != files.end();) {
    const std::string first = it->second.substr(0, it->second.find('\n'));
    const bool record = first.empty() || std::count(first.begin(), first.end(), ',') >= 2;
    it = record ? std::next(it) : files.erase(it);
  }
  return files;
}

// A copy of `files` below `dir`.
void WriteFiles(const std::string& dir, const Files& files) {
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.first;
    MakeDirs(path.substr(0, path.rfind('/')));
    write_file(path, f.second);
  }
}

// The run of a schedule in a process of its own, as the daemon is one: the control and the
// faulted run go side by side (each waits on its line most of the time), and a fault that a
// process takes on (a file size limit) stays in the faulted run's. What the run leaves is
// kept below <root>/runs/<id>: after each pass <i>/files (the archive files), <i>/ledgers
// (the ledger state) and the pass's requests in <i>/requests; an error in "error".
void RunInChild(const VistMake& make, const std::string& id, PtyPair& pty, const std::vector<Pass>& passes,
                const std::string& file, const Fault* fault, const std::string& out) {
  MakeDirs(out);
  auto fail = [&](const std::string& text) {
    write_file(out + "/error", text);
    ::_exit(1);
  };
  VistRun run(make, id, pty);
  if (!run.HasMeter()) fail(std::string("metersim has no make ") + make.simKey);
  // The file is larger than any other of the run from the start (in both runs alike).
  const std::string path = run.ArchiveDir() + "/" + file;
  MakeDirs(path.substr(0, path.rfind('/')));
  write_file(path, OldLines());
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    const std::string pass = "pass " + std::to_string(i + 1) + ": ";
    std::string why;
    if (i == 0 || p.restart) {
      run.Stop();
      run.SetClocks(p.meter, p.board - 3600);
      if (!run.Start(&why)) fail(pass + why);
    }
    run.SetClocks(p.meter, p.board);
    const uint64_t before = run.Requests();
    bool ok;
    if (fault && p.fails) {
      FailingFile failing(*fault, path,
                          [](long ms) { ArchiveFile::setLockWaitMs(ms < 0 ? ArchiveFile::kDefaultLockWaitMs : ms); });
      if (!failing.ok()) fail(pass + "the fault could not be set up");
      ok = run.Pass(&why);
    } else {
      ok = run.Pass(&why);
    }
    if (!ok) fail(pass + why);
    const std::string snap = out + "/" + std::to_string(i);
    WriteFiles(snap + "/files", RecordFiles(run.ArchiveDir()));
    MakeDirs(snap);
    write_file(snap + "/ledgers", LedgerStates(run.ArchiveDir()));
    write_file(snap + "/requests", std::to_string(run.Requests() - before));
    write_file(snap + "/file", read_file(path));
  }
  run.Stop();
  ::_exit(0);
}

// Runs the control and the faulted schedule side by side (RunInChild) and gathers what
// they left. The runs end within `limit` or are stopped by their process ids.
void RunBoth(const VistMake& make, PtyPair* lines, const std::vector<Pass>& passes, const std::string& file,
             Fault fault, const std::string& root, RunResult* control, RunResult* faulted) {
  pid_t pids[2] = {-1, -1};
  const char* const ids[2] = {"ctl", "flt"};
  // Nothing buffered is written twice.
  std::cout.flush();
  ::fflush(nullptr);
  for (int r = 0; r < 2; ++r) {
    pids[r] = ::fork();
    if (pids[r] == 0)
      RunInChild(make, ids[r], lines[r], passes, file, r ? &fault : nullptr, root + "/runs/" + ids[r]);
  }
  int status[2] = {-1, -1};
  for (int r = 0; r < 2; ++r) {
    const bool ended = testsupport::wait_until([&] { return ::waitpid(pids[r], &status[r], WNOHANG) == pids[r]; },
                                               std::chrono::seconds(600), std::chrono::milliseconds(50));
    if (!ended) {
      ::kill(pids[r], SIGKILL);
      ::waitpid(pids[r], &status[r], 0);
    }
  }
  for (int r = 0; r < 2; ++r) {
    RunResult& result = r ? *faulted : *control;
    const std::string out = root + "/runs/" + ids[r];
    result.error = read_file(out + "/error");
    if (result.error.empty() && !(WIFEXITED(status[r]) && WEXITSTATUS(status[r]) == 0))
      result.error = std::string(ids[r]) + ": the run did not end within its time";
    for (size_t i = 0; i < passes.size(); ++i) {
      const std::string snap = out + "/" + std::to_string(i);
      if (!path_exists(snap + "/requests")) break;
      result.requests.push_back(std::strtoull(read_file(snap + "/requests").c_str(), nullptr, 10));
      result.filesAfter.push_back(ArchiveFiles(snap + "/files"));
      result.ledgersAfter.push_back(read_file(snap + "/ledgers"));
      result.fileAfter.push_back(read_file(snap + "/file"));
    }
    result.files = RecordFiles(syspaths::path("/mnt/storage/") + ids[r]);
  }
}

// The step of the records of the archive file `rel` by its code: 3600 for the hourly codes,
// 86400 for the daily ones (A29 .. A56, A81), 0 for events and error codes, which have times
// of their own, and (`headerTotals`) for the totals a VIST download writes from its header.
int64_t StepOfFile(const std::string& rel, bool headerTotals) {
  // tc_tmp_archives holds what a download hands over, not a walk's records.
  if (rel.find("/tc_tmp_archives/") != std::string::npos) return 0;
  std::string name = rel.substr(rel.rfind('/') + 1);
  if (!name.empty() && name[0] == '_') name = name.substr(1);  // the SA-94's "_A20" is an A20
  if (name.empty() || name[0] != 'A') return 0;
  // The totals of a VIST archive header: one line a download.
  if (headerTotals && ArchiveHolder::isHourDayArchiveName(name)) return 0;
  const int code = std::atoi(name.c_str() + 1);
  if (code == 28 || code == 56 || code == 57) return 0;
  if ((code >= 29 && code <= 56) || code == 81) return 86400;
  return 3600;
}

struct Row {
  const VistMake* make;
  const char* kind;  // Hourly, Daily, Event
  const char* file;  // below the meter's folder
  Mode mode;
  int failFrom;
  bool healSameClock;
};

std::string RowName(const Row& row) {
  return std::string(row.make->name) + "_" + row.kind + "_" + ModeName(row.mode);
}

class VistpollerLedgerTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    syspaths::set_root(tmp_.path());
    for (const char* d : {"/mnt", "/mnt/storage", "/tmp", "/proc", "/proc/leds"}) mkdir((tmp_.path() + d).c_str(), 0755);
    vist::setClock([] { return g_board; });
    vist::setSleeper([](unsigned seconds) { g_board += seconds; });
  }
  void TearDown() override {
    vist::setClock(nullptr);
    vist::setSleeper(nullptr);
    syspaths::set_root("");
  }
  std::string Log(const std::string& id) const {
    const std::string log = read_file(tmp_.path() + "/tmp/uni_logs." + id + ".txt");
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }
  RowFolder tmp_;
};

// Faults of makes that the table finds, each marked on the rows that show it until it is
// mended: none is left.
std::vector<KnownFault> KnownFaults() { return {}; }

TEST_P(VistpollerLedgerTable, FailingFileCostsNoOtherFileARecordAndCatchesUp) {
  const Row& row = GetParam();
  Expectation e;
  e.file = row.file;
  e.mode = row.mode;
  e.passes = Schedule(row.mode, metersim::ParseLocalTime(kFirstClock), row.failFrom, row.healSameClock);
  e.hours = kHours;
  e.days = kDays;
  const bool totals = row.make->headerTotals;
  e.stepOf = [totals](const std::string& rel) { return StepOfFile(rel, totals); };
  // A download hands its staging files over whole to tc_tmp_archives.
  const std::string staging = "/tmp_archives/";
  const size_t at = e.file.find(staging);
  if (at != std::string::npos)
    e.mirrors.insert(e.file.substr(0, at) + "/tc_tmp_archives/" + e.file.substr(at + staging.size()));
  // A VIST meter shows only its current archive header, and its totals are written from it.
  if (totals && ArchiveHolder::isHourDayArchiveName(e.file.substr(e.file.rfind('/') + 1))) e.currentOnly.insert(e.file);
  PtyPair lines[2];  // the control's and the faulted run's
  ConfigService service(tmp_.path(), *row.make, {{"ctl", lines[0].slave_path}, {"flt", lines[1].slave_path}});
  ASSERT_TRUE(service.ok());
  RunResult control, faulted;
  RunBoth(*row.make, lines, e.passes, row.file, FaultOf(row.mode), tmp_.path(), &control, &faulted);
  ASSERT_EQ(control.error, "") << Log("ctl");
  ASSERT_EQ(faulted.error, "") << Log("flt");
  ASSERT_TRUE(control.files.count(row.file)) << "the make writes no file " << row.file;
  std::ostringstream work;
  for (size_t i = 0; i < e.passes.size(); ++i)
    work << "pass " << i + 1 << (e.passes[i].fails ? " (fails)" : "") << ": requests " << control.requests[i]
         << " / " << faulted.requests[i] << "\n"
         << (getenv("LEDGER_LOG_LEVEL") ? faulted.ledgersAfter[i] + "[file]\n" +
                                               Without(faulted.fileAfter[i], {kOldLine})
                                         : std::string());
  if (getenv("LEDGER_SHOW_WORK")) std::cout << work.str();
  ReportChecks(RowName(row), CheckRow(e, control, faulted), KnownFaults(), work.str() + Log("flt"));
}

const VistMake kVist{"Vist", "VIST", "vis-t", "vis-t", 5, 0, 0, 102, "", 1, true};
const VistMake kVistModbus{"VistModbus", "VISTmodbus", "vis-t-modbus", "vis-t-modbus", 3, 0, 0, 0, "", 1, true};
const VistMake kSa94{"Sa94", "SA94", "sa-94-2m", "sa-94-2m", 74565, 0, 0, 15};
const VistMake kKm5{"Km5", "KM5", "km-5", "km-5", 11, 1, 2, 159};
const VistMake kKm56i{"Km56i", "KM56i", "km-5", "km-5", 16, 1, 7, 210};
const VistMake kAtt{"Att", "ATT", "km-5", "km-5", 21, 1, 3, 157, "ATT"};
// Single-bus mode, with the make whose exchanges do not wait out the line's quiet time.
const VistMake kBusVistModbus{"SingleBusVistModbus", "", "vis-t-modbus", "vis-t-modbus", 3, 0, 0, 0, "", 1, true,
                              true};

struct KindFile {
  const char* kind;
  const char* file;
  int failFrom;
  bool healSameClock = false;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto make = [&](const VistMake& m, std::vector<KindFile> files) {
    for (const KindFile& f : files)
      for (Mode mode : {Mode::kOnce, Mode::kOnceRestart})
        rows.push_back({&m, f.kind, f.file, mode, f.failFrom, f.healSameClock});
  };
  // The VIST makes: hourly records and the totals of the archive header, in the staging
  // files a download writes (and hands over to tc_tmp_archives).
  make(kVist, {{"Hourly", "1/tmp_archives/A5", 2}, {"Integral", "1/tmp_archives/A1", 2}});
  make(kVistModbus, {{"Hourly", "1/tmp_archives/A5", 2}, {"Integral", "1/tmp_archives/A1", 2}});
  make(kBusVistModbus, {{"Hourly", "1/tmp_archives/A5", 2}});
  // The simulated SA-94 and KM-5 journals hold only their newest events, and a healed event
  // file may not lack the ones that fell off meanwhile: the event file fails in the first
  // walk, which reads the whole journal, and the walk after it finds the meter's clock where
  // it was, so that every event the file lacks is still there.
  make(kSa94, {{"Hourly", "1/tc_archives/_A20", 2}, {"Daily", "1/tc_archives/A45", 2},
               {"Integral", "1/tc_archives/A1", 2}, {"Event", "1/tc_archives/_A57", 1, true}});
  for (const VistMake* m : {&kKm5, &kKm56i, &kAtt}) {
    make(*m, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
              {"Integral", "1/tc_archives/A1", 2}, {"Event", "1/tc_archives/_A57", 1, true}});
  }
  // Each walk shape: the VIST-Modbus download of file records, the KM-5's ring read by date,
  // the SA-94's ring of blocks, the VIST download positioned from the newest record.
  for (Mode mode : {Mode::kForGood, Mode::kOtherProcess, Mode::kClockStep}) {
    rows.push_back({&kVistModbus, "Hourly", "1/tmp_archives/A5", mode, 2, false});
    rows.push_back({&kKm5, "Hourly", "1/tc_archives/A20", mode, 2, false});
    rows.push_back({&kSa94, "Hourly", "1/tc_archives/_A20", mode, 2, false});
    rows.push_back({&kVist, "Hourly", "1/tmp_archives/A5", mode, 2, false});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, VistpollerLedgerTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

}  // namespace
