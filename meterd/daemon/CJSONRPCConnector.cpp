/*
 * Fetches one meter's settings from a local JSON-RPC service and writes the meter's readings as
 * small files under two directory trees, one for current values and one for archives. The settings
 * reply also decides which numbered system directories exist and which of them "default" links to,
 * so it is best handled before values are written. Current values replace their file, while
 * archive batches are grouped by record time and offered to an hourly or a daily ledger, which
 * appends the lines and keeps the resume point. An archive walk is opened, fed and closed in that
 * order; closing it settles the point and copies it to a file. The stop check and the retry pause
 * are shared by all connectors in the process.
 */
#include "meterd/daemon/CJSONRPCConnector.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/archive_records.h"
#include "base/output_files.h"
#include "meterd/daemon/ArchiveDateGuard.h"
#include "jsonrpc/jsonrpc_httpclient.h"
#include "meterd/daemon/logger.h"
#include "common/json_read.h"
#include "common/stop_request.h"
#include "common/syspaths.h"

namespace {

// The absolute paths below go through syspaths::path before use. The timestamp names are bare file
// names, placed at the meter's root in one of the two trees and not in a system's directory.
const char* const szPrefixCurrentDir = "/tmp/";
const char* const szPrefixArchDir = "/mnt/storage/";
const char* const szTimestampMaxHourly = "timestamp_max_hourly";
const char* const szTimestampMaxDaily = "timestamp_max_daily";
const char* const szTimestampVKT7 = "timestamp_VKT7";
const char* const szTimestampVKT9 = "timestamp_VKT9";
const char* const szExternalSystemPauseFileWithDir = "/tmp/extds_pause";
const int kConfigServicePort = 8082;
const unsigned kRetrySeconds = 5;
// Archive files are read by the outside data service and removed by its collector, whatever
// user they run as; only the daemon writes them.
const mode_t kArchiveFileMode = 0644;

// Returned by reference so that SetStopCheck can replace the one shared function. Until then
// nothing stops the fetch loop.
std::function<bool()>& stop_check() {
  static std::function<bool()> stop = [] { return false; };
  return stop;
}

std::function<void(unsigned)>& retry_pause() {
  // Ends at once on the process's stop request.
  static std::function<void(unsigned)> pause = [](unsigned s) { stopreq::sleepMs(static_cast<long>(s) * 1000); };
  return pause;
}

// Any JSON text, comments allowed where `comments` is set; false for text that cannot be
// read or is nested deeper than the shared limit.
bool parse_json(const std::string& text, Json::Value* out, bool comments) {
  jsontext::ReadOptions options;
  options.allow_comments = comments;
  return jsontext::read(text, out, nullptr, options);
}

// Scalars only: objects and arrays have no text form here.
bool scalar_text(const Json::Value& v, std::string* out) {
  // JsonCpp throws when an object or array is asked for its string, so these are turned away
  // first. A JSON null passes and gives empty text, which is why callers that need a real value
  // also test for empty.
  if (v.isObject() || v.isArray()) return false;
  *out = v.asString();
  return true;
}

std::string archive_line(long time, int quality, const std::string& value) {
  return outfiles::ArchiveLine(static_cast<int64_t>(time), quality, value);
}

// Gives nullptr for a parameter and type pair without a file name, and the senders then skip that
// value. The pointer leads into the shared map, so nothing is copied.
const std::string* view_name(const OneParameterFromHCD& p) {
  auto it = JSONRPC_param_view_map.find(view_key(p.param, p.type));
  return it == JSONRPC_param_view_map.end() ? nullptr : &it->second;
}

}  // namespace

// In milliseconds: an append may wait up to 30 seconds for a lock, unless the ledger marks the
// file as passed over.
long CJSONRPCConnector::s_lockWaitMs = 30000;

// The id is moved into m_id, so everything after it reads m_id. Members are initialised in the
// order the class declares them, whatever the order here: m_id and the two bases must be declared
// before the roots and the tree built from them.
CJSONRPCConnector::CJSONRPCConnector(std::string id, int defaultSystem)
    : m_id(std::move(id)),
      m_currentBase(syspaths::path(szPrefixCurrentDir)),
      m_archBase(syspaths::path(szPrefixArchDir)),
      m_currentRoot(m_currentBase + m_id + "/"),
      m_archRoot(m_archBase + m_id + "/"),
      m_forceUpdatePath(syspaths::path("/tmp/hmd_force_update_") + m_id),
      m_tree(m_currentBase, m_archBase, m_id,
             // The logger cuts a line at 127 characters: the verdict goes before the path.
             [](const std::string& text) { METERD_LOG(addError, "CJSONRPCConnector: %s", text.c_str()); },
             outfiles::MeterTree::kVerdictFirst),
      m_defaultSystem(defaultSystem),
      m_dateGuard(m_id) {
  // The trusted folders themselves (/mnt/storage may be missing).
  outfiles::MakeDirs(m_currentBase);
  outfiles::MakeDirs(m_archBase);
  // Opened only for the effect on the meter's root directory in each tree: the descriptor is
  // closed at once and a failure is let pass.
  for (Tree tree : {kCurrentTree, kArchTree}) {
    const int fd = OpenTreeDir(tree, "");
    if (fd >= 0) close(fd);
  }
}

CJSONRPCConnector::~CJSONRPCConnector() = default;

// The id becomes a directory name and the tail of the force-update path, so slashes and dots are
// refused: "meter-7_a" passes, while "a/b", ".." and an empty id do not. The plain ranges keep the
// answer independent of the locale.
bool CJSONRPCConnector::IsValidMeterId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string CJSONRPCConnector::ServerAddress() {
  return "http://127.0.0.1:" + std::to_string(syspaths::port("HMCONFIG", kConfigServicePort)) + "/";
}

// Replaces the pause for every connector in the process. The function is taken as it is and called
// after each failed attempt, so it must not be empty.
void CJSONRPCConnector::SetRetryPause(std::function<void(unsigned)> pause) {
  retry_pause() = std::move(pause);
}

void CJSONRPCConnector::SetStopCheck(std::function<bool()> stop) {
  // An empty function is turned into one that answers false, so the fetch loop can call the check
  // without testing it first.
  stop_check() = stop ? std::move(stop) : [] { return false; };
}

// ---------------------------------------------------------------- configuration fetch

int CJSONRPCConnector::ExecJSONRPCFunc(std::string method, Json::Value params, Json::Value* reply) {
  Json::Value request(Json::objectValue);
  // Each call takes a new id, but the retries below resend the same text and so keep the same id.
  request["id"] = m_requestCounter++;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  if (!params.isNull()) request["params"] = params;
  Json::StreamWriterBuilder wb;
  // An empty indentation makes the writer put the whole request on one line; the newline added
  // below then ends it.
  wb["indentation"] = "";
  const std::string text = Json::writeString(wb, request) + "\n";
  std::cout << "CJSONRPCConnector::ExecJSONRPCFunc query is " << text << std::endl;
  return ExecJSONRPCFuncLowLevel(text, reply);
}

// Returns 1 with the whole reply in *reply, or 0 on a stop request with *reply untouched. There is
// no limit on attempts, so the caller is held here for as long as the service gives no usable
// answer.
int CJSONRPCConnector::ExecJSONRPCFuncLowLevel(std::string request, Json::Value* reply) {
  // The reply must answer this request: same "id", JSON-RPC 2.0.
  Json::Value sent;
  // The id is read back from the text so that it has passed through the same reader as the reply's
  // id. JsonCpp's comparison looks at the type as well as the number, and a signed and an unsigned
  // 5 would not be equal.
  parse_json(request, &sent, false);
  const Json::Value expected_id = sent.isObject() ? sent["id"] : Json::Value();

  std::string text;
  for (;;) {
    // Tested at the top of each round, so a stop request that cut the pause short ends the loop
    // before another connection is made.
    if (stop_check()()) return 0;
    {
      // The client lives only in this inner block: it is destroyed before the pause, and each
      // attempt starts with a new one.
      Json::Rpc::HttpClient client(ServerAddress());
      const int rc = client.Send(request);
      // A transfer ended by the stop request is no failure of the service.
      if (stop_check()()) return 0;
      if (rc != 0) {
        METERD_LOG(addError, 
              "CJSONRPCConnector::SendParameters - Error while sending data! retry!!! wait 5 sec. "
              "Error code - %d",
              rc);
      } else if (client.Recv(text) == -1) {
        METERD_LOG(addError, 
              "CJSONRPCConnector::SendParameters - Error while receiving data! retry!!! wait 5 sec");
      } else {
        std::cout << "result JSONRPC" << text << std::endl;
        // A readable reply with the wrong id or version counts as a failed attempt, just like
        // broken text.
        if (ParseReply(text, expected_id, reply)) return 1;
        if (gl_pLog) {
          gl_pLog->addError(
              "CJSONRPCConnector::SendParameters - Error while parsing data! retry!!! wait 5 sec");
          gl_pLog->addError("Response String - %s", text.c_str());
        }
      }
    }
    retry_pause()(kRetrySeconds);
  }
}

bool CJSONRPCConnector::ParseReply(const std::string& text, const Json::Value& expected_id,
                                   Json::Value* reply) {
  Json::Value parsed;
  // The object test comes before the member lookups because JsonCpp does not allow a lookup by
  // name on a number, string or array. Only the version and the id are checked: an error reply
  // with the right id passes, and SettingsFromReply then finds no "result" in it.
  const bool ok = parse_json(text, &parsed, true) && parsed.isObject() &&
                  parsed["jsonrpc"] == Json::Value("2.0") && parsed["id"] == expected_id;
  if (ok) *reply = parsed;
  return ok;
}

// Adds to the map: a name already there is overwritten and the others stay. Nested objects and
// arrays are left out, and the result is 1 even when there was nothing to copy.
int CJSONRPCConnector::JsonToMap(std::map<std::string, std::string>& out, Json::Value object) {
  if (!object.isObject()) return 1;
  for (const std::string& name : object.getMemberNames()) {
    std::string text;
    if (scalar_text(object[name], &text)) out[name] = text;
  }
  return 1;
}

std::list<ConfigOnePortSettings> CJSONRPCConnector::GetInitParameters1() {
  Json::Value params(Json::objectValue);
  params["heat_meter"] = m_id;
  Json::Value root;
  // An empty list means the fetch was stopped. Any accepted reply gives one entry, even one
  // without settings.
  if (ExecJSONRPCFunc("get_config", params, &root) != 1) return {};
  return SettingsFromReply(root);
}

std::list<ConfigOnePortSettings> CJSONRPCConnector::SettingsFromReply(const Json::Value& root) {
  const Json::Value empty(Json::objectValue);
  // A missing or odd "result" is treated as an empty object, so the defaults below still apply.
  const Json::Value result = root.isMember("result") && root["result"].isObject() ? root["result"] : empty;

  ConfigOnePortSettings entry;
  JsonToMap(entry.portParams, result.isMember("port_params") ? result["port_params"] : empty);
  std::map<std::string, std::string> settings;
  JsonToMap(settings, result);
  if (settings.find("period_current") == settings.end()) {
    // A missing manufacturer is added as empty text and leads to the period "20". The reference
    // stays valid while "period_current" is inserted, since std::map does not move its elements.
    const std::string& manufacturer = settings["manufacturer"];
    settings["period_current"] =
        manufacturer == "vkt-7" ? "43200" : manufacturer == "vkt-9" ? "5400" : "20";
  }
  Json::Value systems = result.isMember("systems") && result["systems"].isObject() ? result["systems"] : empty;
  // JsonToMap has skipped the "systems" object, so its values are joined here, each with a closing
  // semicolon: the values "a" and "b" become "a;b;". Systems with empty text are left out, and
  // with none left the key is not added.
  for (const std::string& name : systems.getMemberNames()) {
    std::string text;
    if (scalar_text(systems[name], &text) && !text.empty()) settings["systems"] += text + ";";
  }
  entry.drivers.push_back(settings);
  std::list<ConfigOnePortSettings> out;
  out.push_back(entry);
  // Besides filling the settings, this creates the system directories and may change
  // m_defaultSystem.
  InitTeplosystemsFromConfig(systems);
  return out;
}

int CJSONRPCConnector::InitTeplosystemsFromConfig(Json::Value& systems) {
  if (!systems.isObject()) return 1;
  std::list<int> numbers;
  for (const std::string& name : systems.getMemberNames()) {
    std::string text;
    if (!scalar_text(systems[name], &text) || text.empty()) continue;
    // Names look like system_<digit>_type.
    if (name.size() < 8 || name[7] < '0' || name[7] > '9') continue;
    // The digit counts from one and the index from zero: system_2_type gives n = 2 and index 1.
    const int n = name[7] - '0';
    // Moves the default down to a configured system, never up. With a default of 3 and systems 2
    // and 4, n = 2 lowers it to 1 and n = 4 leaves it there.
    if (m_defaultSystem >= n) m_defaultSystem = n - 1;
    numbers.push_back(n);
  }
  // A second loop, because the default must be final before any directory is made: MakeDir links
  // "default" when it meets that index, and a link once made is not replaced. The temporary
  // archive directories are left until first needed.
  for (int n : numbers) {
    const int index = n == 0 ? 0 : n - 1;
    GetCurrentDirName(index);
    GetArchDirName(index, false);
  }
  return 1;
}

// The caller owns the descriptor and must close it; a negative value means failure. The cast needs
// this class's Tree values to stay equal in number to those of MeterTree::Tree.
int CJSONRPCConnector::OpenTreeDir(Tree tree, const std::string& rel) {
  return m_tree.OpenDir(static_cast<outfiles::MeterTree::Tree>(tree), rel, true);
}

bool CJSONRPCConnector::ReplaceIn(Tree tree, const std::string& rel, const std::string& name,
                                  const std::string& content, long mtime, bool durable) {
  return m_tree.Replace(static_cast<outfiles::MeterTree::Tree>(tree), rel, name, content, mtime, durable);
}

bool CJSONRPCConnector::IsWritableValue(const std::string& name, const std::string& value) {
  if (!outfiles::IsNonFiniteNumberText(value)) {
    // m_nonFinite holds the names already warned about, so a run of bad values logs one warning. A
    // good value forgets the name, and the next bad one is logged again.
    m_nonFinite.erase(name);
    return true;
  }
  if (m_nonFinite.insert(name).second)
    METERD_LOG(addWarning, "CJSONRPCConnector: %s of meter %s is not a finite number; not written.", name.c_str(),
               m_id.c_str());
  return false;
}

std::string CJSONRPCConnector::MakeDir(std::map<int, std::string>& cache, int key, Tree tree, int index,
                                       const char* leaf) {
  auto it = cache.find(key);
  // The directory work is done once per key; later calls return the cached path, which is relative
  // to the meter's root. Index 0 with the leaf "/tc_items/" gives "1/tc_items/".
  if (it != cache.end() && !it->second.empty()) return it->second;
  const std::string system_dir = std::to_string(index + 1);
  const std::string rel = system_dir + leaf;
  cache[key] = rel;
  int fd = OpenTreeDir(tree, rel);
  if (fd >= 0) close(fd);
  // An existing "default" entry is kept as it is.
  if (index == m_defaultSystem) {
    fd = OpenTreeDir(tree, "");
    if (fd >= 0) {
      const std::string& root = tree == kCurrentTree ? m_currentRoot : m_archRoot;
      // The link leads to the system's directory, above the leaf, so one link per tree serves
      // every leaf. symlinkat fails when the name exists, and that result is ignored on purpose of
      // keeping the entry.
      symlinkat((root + system_dir).c_str(), fd, "default");
      close(fd);
    }
  }
  return rel;
}

std::string CJSONRPCConnector::CurrentRel(int index) {
  return MakeDir(m_currentDirs, index, kCurrentTree, index, "/tc_items/");
}

std::string CJSONRPCConnector::ArchRel(int index, bool tmp) {
  // Both kinds of archive directory share one map, told apart by the 0x80 bit: index 1 is key 1
  // for the normal one and 129 for the temporary one. Indexes must therefore stay below 128.
  return MakeDir(m_archDirs, tmp ? (index | 0x80) : index, kArchTree, index,
                 tmp ? "/tc_tmp_archives/" : "/tc_archives/");
}

// Returns the full path, but also creates the directory on first use; InitTeplosystemsFromConfig
// calls it for that effect alone.
std::string CJSONRPCConnector::GetCurrentDirName(int index) { return m_currentRoot + CurrentRel(index); }

std::string CJSONRPCConnector::GetArchDirName(int index, bool tmp) { return m_archRoot + ArchRel(index, tmp); }

// ---------------------------------------------------------------- output files

int CJSONRPCConnector::SendParameters_tofile(std::list<OneParameterFromHCD> values) {
  for (const OneParameterFromHCD& p : values) {
    const std::string* name = view_name(p);
    if (!name || !IsWritableValue(*name, p.value)) continue;
    switch (p.type) {
      case JPT_HOURLY_ARCH:
      case JPT_DAILY_ARCH:
      case JPT_MONTHLY_ARCH:
        // Here an archive value is the whole content of its file, a single line replaced each
        // time. Records that must accumulate go through SendArchParameters_tofile.
        ReplaceIn(kArchTree, ArchRel(p.system, false), *name, archive_line(p.time, p.quality, p.value), p.time);
        break;
      case JPT_SYSTEM:
        // A system value of system 0 concerns the whole meter, so it is copied into each current
        // directory known so far. With none known yet, the code falls through to CurrentRel, which
        // makes the first one.
        if (!m_currentDirs.empty() && p.system == 0) {
          for (const auto& dir : m_currentDirs) ReplaceIn(kCurrentTree, dir.second, *name, p.value + "\n", p.time);
          break;
        }
        ReplaceIn(kCurrentTree, CurrentRel(p.system), *name, p.value + "\n", p.time);
        break;
      default:
        ReplaceIn(kCurrentTree, CurrentRel(p.system), *name, p.value + "\n", p.time);
        break;
    }
  }
  return 1;
}

void CJSONRPCConnector::SendControllerConnectionState(bool connected) {
  // at() throws if the map has no name for this pair, so the entry must stay in the map.
  const std::string& name = JSONRPC_param_view_map.at(view_key(JP_Connected, JPT_SYSTEM));
  const std::string text = connected ? "1\n" : "0\n";
  if (m_currentDirs.empty()) {
    ReplaceIn(kCurrentTree, CurrentRel(m_defaultSystem), name, text);
    return;
  }
  // Uses the cached paths directly: a call to CurrentRel in this loop could add to the map being
  // walked.
  for (const auto& dir : m_currentDirs) ReplaceIn(kCurrentTree, dir.second, name, text);
}

outfiles::ArchiveLedger* CJSONRPCConnector::Ledger(JSONRPCParameterType kind) {
  // Only hourly and daily archives have a ledger. For other kinds the callers get nullptr and do
  // nothing or return 0.
  if (kind != JPT_HOURLY_ARCH && kind != JPT_DAILY_ARCH) return nullptr;
  std::unique_ptr<outfiles::ArchiveLedger>& ledger = kind == JPT_HOURLY_ARCH ? m_hourlyLedger : m_dailyLedger;
  if (!ledger) {
    const bool hourly = kind == JPT_HOURLY_ARCH;
    // Built on first use. The callback keeps `this`, so the connector must stay at the same
    // address for as long as the ledger lives.
    ledger.reset(new outfiles::ArchiveLedger(
        m_tree, hourly ? "hourly" : "daily", hourly ? 3600 : 86400,
        [this](const outfiles::ArchiveLedger::Line& line, int occurrence, bool passed_over) {
          outfiles::MeterTree::RecordAppend how;
          how.occurrence = occurrence;
          how.mode = kArchiveFileMode;
          // A file passed over is tried once: a lock another process keeps would otherwise
          // cost its whole wait for every record of a catch-up.
          how.lock_wait_ms = passed_over ? 0 : s_lockWaitMs;
          return m_tree.AppendRecord(line.tree, line.rel, line.name, line.text, how);
        }));
    // The resume point the meter had before it kept a ledger.
    ledger->Load(ReadNumberIn(kArchTree, hourly ? szTimestampMaxHourly : szTimestampMaxDaily));
  }
  return ledger.get();
}

void CJSONRPCConnector::BeginArchWalk(JSONRPCParameterType kind, long firstHeld) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  if (!ledger) return;
  ledger->BeginWalk(firstHeld);
  // Marks the walk as open, so that batches sent before EndArchWalk join it and do not each open
  // and close their own.
  m_walking.insert(kind);
}

void CJSONRPCConnector::EndArchWalk(JSONRPCParameterType kind) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  if (!ledger) return;
  m_walking.erase(kind);
  // Never past the clocks of the pass: a record a few minutes past the meter's clock is
  // written, and read again once more.
  const long point = static_cast<long>(ledger->Point());
  // The guard can only lower the point: if the ledger stands at 7200 and the guard answers 3600,
  // it becomes 3600, while a higher answer is ignored. This comes before EndWalk and StorePoint so
  // that both work with the lowered point.
  const long clamped = m_dateGuard.Clamp(point, kind);
  if (clamped < point) ledger->SetPoint(clamped);
  ledger->EndWalk();
  StorePoint(kind);
}

long CJSONRPCConnector::NeededFrom(JSONRPCParameterType kind) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  return ledger ? static_cast<long>(ledger->NeededFrom()) : 0;
}

int CJSONRPCConnector::SendArchParameters_tofile(std::list<OneParameterFromHCD> values,
                                                 JSONRPCParameterType kind, bool tmp) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  if (!ledger) return 0;
  m_dateGuard.Screen(values, kind);
  const long step = kind == JPT_HOURLY_ARCH ? 3600 : 86400;
  // Each record's lines, by the record's time; an event (an error code with a time of its
  // own) goes with the step of the walk it was read in, and moves no resume point.
  struct Record {
    std::vector<outfiles::ArchiveLedger::Line> lines;
    bool step = false;  // holds a value of the walk's own record, not only events
  };
  std::map<long, Record> records;
  for (const OneParameterFromHCD& p : values) {
    const std::string* name = view_name(p);
    if (!name || !IsWritableValue(*name, p.value)) continue;
    const bool integral = p.type == JPT_DAILY_INTEGRAL_ARCH || p.type == JPT_HOURLY_INTEGRAL_ARCH;
    // An integral is written one step later than its record: an hourly one read for 7200 carries
    // the time 10800 in its line. It is still grouped under 7200, so the shift does not affect the
    // resume point.
    const long shift = p.type == JPT_HOURLY_INTEGRAL_ARCH ? 3600 : p.type == JPT_DAILY_INTEGRAL_ARCH ? 86400 : 0;
    const bool event = p.param == JP_ER || p.param == JP_EG;
    // An hourly event at 10000 joins the record of 7200, but its line keeps the time 10000.
    const long at = event ? StepOf(p.time, step) : p.time;
    Record& record = records[at];
    if (!event) record.step = true;
    outfiles::ArchiveLedger::Line line;
    line.tree = outfiles::MeterTree::kArchive;
    // The temporary directory takes only integrals; other values go to the normal archive even
    // when tmp is set.
    line.rel = ArchRel(p.system, tmp && integral);
    line.name = *name;
    line.text = archive_line(p.time + shift, p.quality, p.value);
    record.lines.push_back(std::move(line));
  }
  // A batch handed over outside a walk is a walk of its own.
  const bool own = !m_walking.count(kind);
  // The walk is opened after grouping and closed after the last record, so the point is clamped
  // and stored once per batch. Inside a caller's walk both steps are left to the caller.
  if (own) BeginArchWalk(kind, 0);
  // In time order, each file's lines in the order of its records: a walk read again finds
  // the lines its files hold at their ends.
  for (auto& record : records) ledger->Offer(record.first, record.second.lines, record.second.step);
  if (own) EndArchWalk(kind);
  return 1;
}

long CJSONRPCConnector::StepOf(long time, long step) {
  // An event on a step's border may have been read with the step before it (a journal read
  // for (start, start + step]): going back for it starts there.
  const long before = time - 1;
  // Local days need not start at multiples of 86400, so the daily step is found through the local
  // calendar.
  if (step == 86400) return local_midnight(before);
  // The remainder in C++ takes the sign of the time, so it is brought into 0 to step - 1 first.
  // For 7200 and a step of 3600, before is 7199, its remainder 3599 and the result 3600: a border
  // belongs to the step before it.
  return before - ((before % step) + step) % step;
}

void CJSONRPCConnector::StorePoint(JSONRPCParameterType kind) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  if (!ledger) return;
  const long point = static_cast<long>(ledger->Point());
  // A point of zero is not stored, so it cannot overwrite a number already in the file.
  if (point == 0) return;
  const char* name = kind == JPT_HOURLY_ARCH ? szTimestampMaxHourly : szTimestampMaxDaily;
  // Kept for the outside readers of the point; the ledger is what the walks go by.
  if (ReadNumberIn(kArchTree, name) != point) ReplaceIn(kArchTree, "", name, std::to_string(point), -1, true);
}

int CJSONRPCConnector::PutMaxTimestampArch(JSONRPCParameterType kind, long time) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  if (!ledger) return 0;
  // Sets the point outright, forward or back, without the clamp of EndArchWalk. The file is then
  // written even when the time is zero or unchanged, which StorePoint would skip.
  ledger->SetPoint(time);
  ledger->EndWalk();
  const char* name = kind == JPT_HOURLY_ARCH ? szTimestampMaxHourly : szTimestampMaxDaily;
  ReplaceIn(kArchTree, "", name, std::to_string(time), -1, true);
  return 1;
}

long CJSONRPCConnector::GetMaxTimestampArch(JSONRPCParameterType kind) {
  outfiles::ArchiveLedger* ledger = Ledger(kind);
  // Zero stands both for a kind without a ledger and for a ledger whose point is zero.
  return ledger ? static_cast<long>(ledger->Point()) : 0;
}

void CJSONRPCConnector::PutVKT7Timestamp() {
  // Stamps the host's own clock, not the meter's, in one file for the whole meter.
  ReplaceIn(kCurrentTree, "", szTimestampVKT7, std::to_string(static_cast<long>(time(nullptr))));
}

void CJSONRPCConnector::PutVKT9Timestamp() {
  ReplaceIn(kCurrentTree, "", szTimestampVKT9, std::to_string(static_cast<long>(time(nullptr))));
}

long CJSONRPCConnector::GetVKT7Timestamp() { return ReadNumberIn(kCurrentTree, szTimestampVKT7); }

long CJSONRPCConnector::GetVKT9Timestamp() { return ReadNumberIn(kCurrentTree, szTimestampVKT9); }

long CJSONRPCConnector::ReadNumberIn(Tree tree, const char* name) {
  return m_tree.ReadNumber(static_cast<outfiles::MeterTree::Tree>(tree), "", name);
}

bool CJSONRPCConnector::IsForceUpdate() {
  // Removing the flag is the test: one call sees each appearance, and no link is followed.
  return unlink(m_forceUpdatePath.c_str()) == 0;
}

void CJSONRPCConnector::StopExternalSystem() {
  // The pause file carries no meter id, so it is common to all connectors. It stays until
  // StartExternalSystem removes it.
  outfiles::ReplaceFile(syspaths::path(szExternalSystemPauseFileWithDir), "7200");
}

void CJSONRPCConnector::StartExternalSystem() {
  // The result is ignored, so a start without an earlier stop does nothing.
  unlink(syspaths::path(szExternalSystemPauseFileWithDir).c_str());
}
