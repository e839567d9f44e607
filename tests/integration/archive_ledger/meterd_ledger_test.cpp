// The archive table of meterd: every make's driver, as the daemon builds and runs it (its
// factory entry, its port, its thread and poll cycles), against metersim's meter of that
// make in this process, with one archive file failing against a control run
// (tests/integration/archive_ledger/ledger_table.h says what each row proves).
//
// To look into a row: LEDGER_LOG_LEVEL=7 keeps the daemon's whole log and shows the ledger
// state and the failing file after each pass of a failing row, LEDGER_SHOW_WORK=1 prints
// the meter's requests of each pass, LEDGER_LINE_LOG=<folder> has metersim note every
// request in <folder>/<meter id>.line.log.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <list>

#include "common/syspaths.h"
#include "meterd/daemon/CConnector.h"
#include "meterd/daemon/CHcdBaseDriver.h"
#include "meterd/daemon/CJSONRPCConnector.h"
#include "meterd/daemon/DriverRegistry.h"
#include "meterd/daemon/logger.h"
#include "meterd/drivers/ChcdElteko.h"
#include "meterd/drivers/ChcdKM5.h"
#include "meterd/drivers/ChcdMKTS.h"
#include "meterd/drivers/ChcdMTR06.h"
#include "meterd/drivers/ChcdOmegatr.h"
#include "meterd/drivers/ChcdTEM104.h"
#include "meterd/drivers/ChcdTEM106.h"
#include "meterd/drivers/ChcdTM3E.h"
#include "meterd/drivers/ChcdTSRV042.h"
#include "meterd/drivers/ChcdTTRTV7.h"
#include "meterd/drivers/ChcdTeross.h"
#include "meterd/drivers/ChcdVKT7.h"
#include "meterd/drivers/ChcdVKT9.h"
#include "meterd/family/LinkClock.h"
#include "standins/metersim/sim_clock.h"
#include "standins/metersim/sim_line.h"
#include "standins/metersim/sim_make.h"
#include "tests/integration/archive_ledger/ledger_table.h"
#include "tests/support/test_pty.h"
#include "tests/support/wait_until.h"

namespace {

using namespace ledgertable;

// The link clock of the drivers in the table: its pauses take no time (the table is about
// what reaches the files, not about the pacing of a line), its time runs on with the wall
// clock's and with the pauses it skipped.
class QuickLinkClock : public LinkClock {
 public:
  long long NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           skipped_;
  }
  void SleepMs(int ms) override { skipped_ += ms; }

 private:
  long long skipped_ = 0;
};

// Puts `clock` in place of the link clock of a driver of class D.
template <class D>
void QuickLink(CHcdBaseDriver& driver, LinkClock* clock) {
  if (D* d = dynamic_cast<D*>(&driver)) d->LowLevelConnector()->SetClock(clock);
}
template <class D>
void QuickOwnLink(CHcdBaseDriver& driver, LinkClock* clock) {
  if (D* d = dynamic_cast<D*>(&driver)) d->Link()->SetClock(clock);
}

// The TSRV-042's pauses of its meter's rhythm, shortened as its tests do.
void QuickTsrv042(CHcdBaseDriver& driver, LinkClock*) {
  if (ChcdTSRV042* d = dynamic_cast<ChcdTSRV042*>(&driver)) d->m_blockPauseMs = d->m_exchangePauseMs = 0;
}

// A make as the daemon's settings name it and metersim simulates it.
struct MakeSpec {
  const char* name;  // of the rows
  const char* key;   // "manufacturer", and metersim's make
  int address;
  std::vector<const char*> systems;  // the types of the heat systems of the settings
  bool modbus;  // the port in Modbus mode
  void (*quick)(CHcdBaseDriver&, LinkClock*);  // the driver's link clock set to ours
  int model = 0;
  int version = 0;
  int simSystems = 0;
  int flash = -1;
};

// The meter's clock at the first pass: late in the evening, so that the passes six hours
// apart cross midnight and every walk gets records of its own.
const char* const kFirstClock = "2026-06-25T20:15:30";
// The records the simulated meters keep.
const int kHours = 30;
const int kDays = 4;

// One meter of the daemon in this process, on its own line with its own simulated meter.
// Start and Stop are the daemon's start and stop: the driver, its port and its files'
// connector are made anew, and only what the daemon keeps in files is carried over.
class MeterdRun {
 public:
  MeterdRun(const MakeSpec& make, std::string id) : make_(make), id_(std::move(id)) {
    const metersim::Make* sim = metersim::FindMake(make.key);
    if (!sim) return;
    metersim::MeterOptions o;
    o.address = make.address;
    o.hours = kHours;
    o.days = kDays;
    o.model = make.model;
    o.version = make.version;
    o.systems = make.simSystems;
    o.flash = make.flash;
    line_ = StartSimulatedMeter(*sim, pty_.master, id_, &clock_, o);
  }
  ~MeterdRun() {
    Stop();
    if (line_) line_->Stop();
  }
  bool HasMeter() const { return line_ != nullptr; }

  void SetClocks(int64_t meter, int64_t board) {
    clock_ = metersim::Clock(metersim::Clock::Mode::Fixed, static_cast<time_t>(meter));
    board_ = static_cast<long>(board);
  }

  // Starts the daemon's part of this meter: as main() and the driver factory do, with the
  // driver's clock (the board's) ours and no pause after a failed connection.
  bool Start() {
    Json::Value reply;
    reply["jsonrpc"] = "2.0";
    Json::Value& r = reply["result"];
    r["manufacturer"] = make_.key;
    r["period_current"] = "1";
    r["serial"] = std::to_string(make_.address);
    r["port_params"]["name"] = pty_.slave_path;
    r["port_params"]["speed"] = "9600";
    if (make_.modbus) r["port_params"]["protocol"] = "modbus";
    for (size_t s = 0; s < make_.systems.size(); ++s)
      r["systems"]["system_" + std::to_string(s + 1) + "_type"] = make_.systems[s];
    rpc_.reset(new CJSONRPCConnector(id_, 0));
    const std::list<ConfigOnePortSettings> entries = rpc_->SettingsFromReply(reply);
    if (entries.empty() || entries.front().drivers.empty()) return false;
    port_.reset(CConnector::init(entries.front().portParams, 0));
    std::map<std::string, std::string> settings = entries.front().drivers.front();
    const DriverRegistry::Match m = DriverRegistry::Find(settings["manufacturer"]);
    if (!m.entry || !m.entry->create) return false;
    driver_.reset(m.entry->create(m.key));
    driver_->m_pJSONRPCConnector = rpc_.get();
    driver_->save_init_params(settings);
    driver_->SaveConnector(port_.get());
    if (make_.quick) make_.quick(*driver_, &linkClock_);
    driver_->SetClock([this] { return board_.load(); });
    driver_->m_retryWait = [](int64_t) { return true; };
    driver_->m_shortPeriodPauseUsec = 1000;
    if (!driver_->Start(driver_.get(), settings["manufacturer"])) return false;
    // The thread has taken its first clock readings once it waits for the first grant.
    return testsupport::wait_until([&] { return Idle(); }, std::chrono::seconds(30));
  }

  void Stop() {
    if (driver_) driver_->Stop();
    driver_.reset();
    port_.reset();
    rpc_.reset();
  }

  // One poll cycle: granted, and given back. False (with `why`) when it did not end or the
  // meter was not connected after it.
  bool Pass(std::string* why) {
    driver_->GrantCycle();
    if (!testsupport::wait_until([&] { return Idle(); }, std::chrono::seconds(240))) {
      *why = "the cycle did not end";
      return false;
    }
    const std::string connected = read_file(syspaths::path("/tmp/" + id_ + "/1/tc_items/Connected"));
    if (connected != "1\n") {
      *why = "not connected after the cycle (\"" + connected + "\")";
      return false;
    }
    return true;
  }

  uint64_t Requests() const { return line_->Requests(); }
  std::string ArchiveDir() const { return syspaths::path("/mnt/storage/" + id_); }

 private:
  bool Idle() const { return driver_->ReadyForCycle() && !driver_->CycleRequested(); }

  const MakeSpec& make_;
  std::string id_;
  PtyPair pty_;
  metersim::Clock clock_;
  std::atomic<long> board_{0};
  std::unique_ptr<metersim::Line> line_;
  std::unique_ptr<CJSONRPCConnector> rpc_;
  std::unique_ptr<CConnector> port_;
  QuickLinkClock linkClock_;
  std::unique_ptr<CHcdBaseDriver> driver_;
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
  for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

// Runs `passes` for meter `id`; with `fault`, the file `file` fails in the passes that say so.
RunResult RunSchedule(const MakeSpec& make, const std::string& id, const std::vector<Pass>& passes,
                      const std::string& file, const Fault* fault) {
  RunResult result;
  MeterdRun run(make, id);
  if (!run.HasMeter()) {
    result.error = std::string("metersim has no make ") + make.key;
    return result;
  }
  // The meter was read before, up to the day and hour before its oldest records: the first
  // walk reads all it holds, and no more.
  MakeDirs(run.ArchiveDir());
  const int64_t t0 = passes.front().meter;
  write_file(run.ArchiveDir() + "/timestamp_max_hourly", std::to_string(t0 - t0 % 3600 - (kHours + 1) * 3600));
  write_file(run.ArchiveDir() + "/timestamp_max_daily", std::to_string(t0 - t0 % 86400 - (kDays + 1) * 86400));
  // The file is larger than any other of the run from the start (in both runs alike).
  const std::string path = run.ArchiveDir() + "/" + file;
  if (!file.empty()) {
    MakeDirs(path.substr(0, path.rfind('/')));
    write_file(path, OldLines());
  }
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    if (i == 0 || p.restart) {
      run.Stop();
      // Started an hour before the pass: its first cycle reads the archives.
      run.SetClocks(p.meter, p.board - 3600);
      if (!run.Start()) {
        result.error = "pass " + std::to_string(i + 1) + ": the driver did not start";
        return result;
      }
    }
    run.SetClocks(p.meter, p.board);
    const uint64_t before = run.Requests();
    std::string why;
    bool ok;
    if (fault && p.fails && !file.empty()) {
      FailingFile failing(*fault, path, [](long ms) { CJSONRPCConnector::SetLockWaitMs(ms < 0 ? 30000 : ms); });
      if (!failing.ok()) {
        result.error = "pass " + std::to_string(i + 1) + ": the fault could not be set up";
        return result;
      }
      ok = run.Pass(&why);
    } else {
      ok = run.Pass(&why);
    }
    if (!ok) {
      result.error = "pass " + std::to_string(i + 1) + ": " + why;
      return result;
    }
    result.requests.push_back(run.Requests() - before);
    result.fileAfter.push_back(file.empty() ? std::string() : read_file(path));
    result.ledgersAfter.push_back(LedgerStates(run.ArchiveDir()));
    result.filesAfter.push_back(ArchiveFiles(run.ArchiveDir()));
  }
  run.Stop();
  result.files = ArchiveFiles(run.ArchiveDir());
  return result;
}

// The step of the records of the archive file `rel` ("1/tc_archives/A20"), by its name:
// 3600 for hourly records and integrals, 86400 for daily ones, 0 for events and error words
// (which have times of their own) and for the VKT-7's monthly totals.
int64_t StepOfFile(const std::string& rel) {
  // The integral records handed over through tc_tmp_archives are monthly totals.
  if (rel.find("/tc_tmp_archives/") != std::string::npos) return 0;
  const std::string name = rel.substr(rel.rfind('/') + 1);
  for (const auto& v : JSONRPC_param_view_map) {
    if (v.second != name) continue;
    const int param = v.first & 0xFFFF, type = v.first >> 16;
    if (param == JP_ER || param == JP_EG || param == JP_F57) return 0;
    if (type == JPT_HOURLY_ARCH || type == JPT_HOURLY_INTEGRAL_ARCH) return 3600;
    if (type == JPT_DAILY_ARCH || type == JPT_DAILY_INTEGRAL_ARCH) return 86400;
  }
  return 0;
}

// A row: the make, the kind and file that fails, the schedule, and the pass it first fails
// in (1 for a file that takes records only in the meter's first walk of the schedule).
struct Row {
  const MakeSpec* make;
  const char* kind;  // Hourly, Daily, Integral, Event; None for a make without archives
  const char* file;  // below the meter's folder
  Mode mode;
  int failFrom;
  bool healSameClock;  // see Schedule
};

class Logger {
 public:
  explicit Logger(const std::string& path) : log_(path.c_str(), false) {
    // Errors only, unless LEDGER_LOG_LEVEL asks for more (7: every exchange) to look into a row.
    const char* level = getenv("LEDGER_LOG_LEVEL");
    log_.setTrimLevel(level ? atoi(level) : 3);
    gl_pLog = &log_;
  }
  ~Logger() { gl_pLog = nullptr; }

 private:
  logger log_;
};

std::string RowName(const Row& row) {
  return std::string(row.make->name) + "_" + row.kind + "_" + ModeName(row.mode);
}

class MeterdLedgerTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    syspaths::set_root(tmp_.path());
    for (const char* d : {"/mnt", "/mnt/storage", "/tmp", "/proc", "/proc/leds"}) mkdir((tmp_.path() + d).c_str(), 0755);
    log_.reset(new Logger(tmp_.path() + "/meterd.log"));
  }
  void TearDown() override {
    log_.reset();
    syspaths::set_root("");
  }
  std::string Log() const {
    const std::string log = read_file(tmp_.path() + "/meterd.log");
    if (getenv("LEDGER_LOG_LEVEL")) return log;
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }
  RowFolder tmp_;
  std::unique_ptr<Logger> log_;
};

// Faults of makes that the table finds, each marked on the rows that show it until it is
// mended: none is left.
std::vector<KnownFault> KnownFaults() { return {}; }

TEST_P(MeterdLedgerTable, FailingFileCostsNoOtherFileARecordAndCatchesUp) {
  const Row& row = GetParam();
  Expectation e;
  e.file = row.file;
  e.mode = row.mode;
  e.passes = Schedule(row.mode == Mode::kNone ? Mode::kOnce : row.mode, metersim::ParseLocalTime(kFirstClock),
                      row.failFrom, row.healSameClock);
  if (row.mode == Mode::kNone) {
    e.passes.resize(1);
    e.passes[0].fails = false;
  }
  e.hours = kHours;
  e.days = kDays;
  e.stepOf = StepOfFile;
  // The TV7's daily integral record gives its file A65 the heat system's power-off time and
  // the meter's own, as the make's table says.
  if (std::string(row.make->key) == "t-34") e.twoLinesATime = {"1/tc_archives/A65", "2/tc_archives/A65"};
  const Fault fault = FaultOf(row.mode);
  const RunResult control = RunSchedule(*row.make, "ctl", e.passes, row.file, nullptr);
  ASSERT_EQ(control.error, "") << Log();
  if (row.mode == Mode::kNone) {
    EXPECT_TRUE(control.files.empty()) << control.files.begin()->first;
    EXPECT_EQ(control.ledgersAfter.back(), "");
    return;
  }
  const RunResult faulted = RunSchedule(*row.make, "flt", e.passes, row.file, &fault);
  ASSERT_EQ(faulted.error, "") << Log();
  ASSERT_TRUE(control.files.count(row.file)) << "the make writes no file " << row.file;
  std::ostringstream work;
  for (size_t i = 0; i < e.passes.size(); ++i)
    work << "pass " << i + 1 << (e.passes[i].fails ? " (fails)" : "") << ": requests " << control.requests[i]
         << " / " << faulted.requests[i] << "\n"
         << (getenv("LEDGER_LOG_LEVEL") ? faulted.ledgersAfter[i] + "[file]\n" +
                                               Without(faulted.fileAfter[i], {kOldLine})
                                         : std::string());
  if (getenv("LEDGER_SHOW_WORK")) std::cout << work.str();
  ReportChecks(RowName(row), CheckRow(e, control, faulted), KnownFaults(), work.str() + Log());
}

const MakeSpec kMtr06{"Mtr06", "esko-mtr-06", 1, {"1", "1", "1"}, false, QuickLink<Chcd_MTR06>};
const MakeSpec kTm3{"Tm3", "esko-tm3", 7, {"1", "1"}, false, QuickLink<Chcd_TM3E>};
const MakeSpec kOmega{"OmegaTr", "omega-tr", 1, {"1", "1", "1"}, false, QuickLink<Chcd_OMEGATR>};
const MakeSpec kTv7{"Tv7", "t-34", 1, {"1", "1"}, false, QuickLink<Chcd_TTRTV7>};
const MakeSpec kVkt9{"Vkt9", "vkt-9", 3, {"1", "1"}, false, QuickLink<Chcd_VKT9>};
const MakeSpec kVkt7{"Vkt7", "vkt-7", 0, {"1", "1"}, false, QuickLink<Chcd_VKT7>};
const MakeSpec kMagika{"Magika", "magika-axxx", 4, {"1"}, true, nullptr};
const MakeSpec kTsrv042{"Tsrv042", "tsrv-042", 7, {"1"}, true, QuickTsrv042};
const MakeSpec kTsrv024{"Tsrv024m", "tsrv-024m", 7, {"1"}, true, nullptr};
const MakeSpec kTeleross{"TelerossTm", "teleross-tm", 1, {"1", "1"}, false, QuickLink<ChcdTeross>};
const MakeSpec kMetrolog{"MetrologTm", "metrolog-tm", 1, {"1", "1"}, false, QuickLink<ChcdTeross>};
const MakeSpec kKm5{"Km5", "km-5", 5, {"1"}, false, QuickLink<meterd_km5::ChcdKM5>, 2, 159};
const MakeSpec kKm56i{"Km5_6i", "km-5", 7, {"gvs", "ot", "gvs-2"}, false, QuickLink<meterd_km5::ChcdKM5>, 7, 220};
const MakeSpec kMkts{"Mkts", "mkts", 7, {"1", "1"}, false, QuickOwnLink<ChcdMKTS>};
const MakeSpec kElteko{"EltekoTs555", "elteko-ts555", 0, {"1"}, false, nullptr};
const MakeSpec kTem104{"Tem104", "tem-104", 3, {"1", "1"}, false, QuickLink<ChcdTEM104>};
const MakeSpec kTem106{"Tem106", "tem-106", 3, {"1", "1"}, false, QuickLink<ChcdTEM106>, 0, 0, 0, 7972};
const MakeSpec kTsm104{"Tsm104", "tsm-104", 3, {"1", "1"}, false, QuickLink<ChcdTEM106>, 0, 0, 0, 7973};
const MakeSpec kTesma106{"Tesma106", "tesma-106", 3, {"1", "1"}, false, QuickLink<ChcdTEM106>};

// One file of each kind a make writes: its kind, its path below the meter's folder, and the
// pass it first fails in.
struct KindFile {
  const char* kind;
  const char* file;
  int failFrom;
  bool healSameClock = false;
};

// The simulated KM-5, Teleross-TM and TSRV-024M journals hold only their newest events (the
// TSRV-024M's four at the positions of their rank from the newest), and a healed event file
// may not lack the ones that fell off meanwhile: their event files fail in the first walk,
// which reads the whole journal, and the walk after it finds the meter's clock where it was,
// so that every event the file lacks is still there.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto make = [&](const MakeSpec& m, std::vector<KindFile> files) {
    for (const KindFile& f : files)
      for (Mode mode : {Mode::kOnce, Mode::kOnceRestart}) rows.push_back({&m, f.kind, f.file, mode, f.failFrom, f.healSameClock});
  };
  make(kMtr06, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                {"Integral", "1/tc_archives/A1", 2}, {"Event", "2/tc_archives/A28", 2}});
  make(kTm3, {{"Hourly", "2/tc_archives/A21", 2}, {"Daily", "2/tc_archives/A49", 2},
              {"Integral", "1/tc_archives/A29", 2}, {"Event", "1/tc_archives/A56", 2}});
  make(kOmega, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                {"Integral", "1/tc_archives/A4", 2}, {"Event", "1/tc_archives/A28", 2}});
  make(kTv7, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
              {"Integral", "1/tc_archives/A65", 2}, {"Event", "1/tc_archives/_A57", 2}});
  make(kVkt9, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
               {"Integral", "1/tc_archives/A34", 2}, {"Event", "1/tc_archives/_A57", 2}});
  make(kVkt7, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
               {"Integral", "1/tc_tmp_archives/A29", 1}, {"Event", "1/tc_archives/_A57", 2}});
  make(kMagika, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                 {"Integral", "1/tc_archives/A1", 2}, {"Event", "1/tc_archives/A28", 2}});
  make(kTsrv042, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                  {"Integral", "1/tc_archives/A29", 2}, {"Event", "1/tc_archives/A28", 2}});
  make(kTsrv024, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                  {"Integral", "1/tc_archives/A1", 2}, {"Event", "1/tc_archives/_A57", 1, true}});
  make(kTeleross, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                   {"Integral", "1/tc_archives/A29", 2}, {"Event", "1/tc_archives/_A57", 1, true}});
  make(kMetrolog, {{"Hourly", "2/tc_archives/A21", 2}, {"Daily", "2/tc_archives/A49", 2},
                   {"Integral", "2/tc_archives/A1", 2}, {"Event", "2/tc_archives/_A57", 1, true}});
  make(kKm5, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
              {"Integral", "1/tc_archives/A1", 2}, {"Event", "1/tc_archives/_A57", 1, true}});
  make(kKm56i, {{"Hourly", "3/tc_archives/A22", 2}, {"Daily", "2/tc_archives/A48", 2},
                {"Integral", "3/tc_archives/A29", 2}, {"Event", "2/tc_archives/_A57", 1, true}});
  make(kMkts, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
               {"Integral", "1/tc_archives/A70", 2}, {"Event", "1/tc_archives/A28", 2}});
  make(kTem104, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                 {"Integral", "1/tc_archives/A29", 2}, {"Event", "1/tc_archives/_A57", 2}});
  make(kTem106, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A48", 2},
                 {"Integral", "1/tc_archives/A1", 2}, {"Event", "1/tc_archives/_A57", 2}});
  make(kTsm104, {{"Hourly", "2/tc_archives/A21", 2}, {"Daily", "2/tc_archives/A48", 2},
                 {"Integral", "2/tc_archives/A29", 2}, {"Event", "2/tc_archives/A56", 2}});
  make(kTesma106, {{"Hourly", "1/tc_archives/A20", 2}, {"Daily", "1/tc_archives/A49", 2},
                   {"Integral", "1/tc_archives/A4", 2}, {"Event", "1/tc_archives/A28", 2}});
  rows.push_back({&kElteko, "None", "", Mode::kNone, 1, false});
  // The walk of records by date, the daily walk and the events read beside the hourly
  // records: a file failing for good, a lock of another process, the board's clock stepped.
  for (Mode mode : {Mode::kForGood, Mode::kOtherProcess, Mode::kClockStep}) {
    rows.push_back({&kMtr06, "Hourly", "1/tc_archives/A20", mode, 2, false});
    rows.push_back({&kMtr06, "Daily", "1/tc_archives/A48", mode, 2, false});
    rows.push_back({&kMkts, "Event", "1/tc_archives/A28", mode, 2, false});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, MeterdLedgerTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return RowName(info.param); });

}  // namespace
