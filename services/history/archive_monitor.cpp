/*
 * Runs a loop that waits for the next minute boundary and then stores the current values of the
 * selected sensors. The waiting goes through the injected clock and ends early on a stop, which is
 * signalled by a flag under the mutex plus a condition variable. A pass first reads the sensors
 * into a local list, then hands the records to the history service and announces them together.
 * Settings reach the loop through atomics, so changing them needs no lock.
 */
#include "services/history/archive_monitor.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "services/history/history_records.h"
#include "services/history/history_service.h"
#include "base/pyvalue.h"
#include "sentrel/sensorhub.h"

namespace services {

namespace {

class SystemClock : public ArchiveMonitor::Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
             const std::function<bool()>& stopping) override {
    // wait_for() returns the predicate's final value, true meaning a stop, hence the negation. The
    // mutex is released during the wait, which lets stop() set the flag.
    return !cv.wait_for(lock, std::chrono::duration<double>(seconds), stopping);
  }
};

struct ArchiveRecord {
  sentrel::SensorPtr sensor;
  Json::Value value;
  int state;
  std::int64_t timestamp;
  int history_type;
};

}  // namespace

ArchiveMonitor::Clock& ArchiveMonitor::Clock::system() {
  static SystemClock clock;
  return clock;
}

ArchiveMonitor::ArchiveMonitor(ServiceHistory& history, Clock& clock)
    : history_(history), clock_(clock) {}

ArchiveMonitor::~ArchiveMonitor() { stop(); }

void ArchiveMonitor::update_config(const Json::Value& archive_config) {
  host::log::Logger& logger = history_logger();
  logger.debug("update_config");
  if (!archive_config.isObject())
    throw std::invalid_argument("the archive settings are not a map");
  enabled_.store(host::py_truth(archive_config.get("enabled", Json::Value())));
  try {
    if (!archive_config.isMember("period")) throw host::ValueError("no period");
    // Held in a local until checked, so period_ never drops below 1 and the modulo in
    // archive_pass() can't divide by zero.
    std::int64_t p = host::py_int(archive_config["period"]);
    // Below one minute there is no schedule; a zero would fail every minute.
    if (p < 1) throw host::ValueError("period " + std::to_string(p) + " is below 1");
    period_.store(p);
  } catch (...) {
    logger.exception("invalid period value");
    enabled_.store(false);
  }
}

std::set<std::string> ArchiveMonitor::get_ids() const {
  return history_.sensors_history_config().sets()->archive_ids;
}

void ArchiveMonitor::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  // Must be cleared before the thread exists, or a restarted loop would see the old stop and
  // return at once.
  stopping_ = false;
  thread_ = host::SmallThread([this] { run(); });
}

void ArchiveMonitor::stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check and
    // its sleep. The lock is released before the join because the thread needs it to see the flag.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ArchiveMonitor::running() const { return thread_.joinable(); }

bool ArchiveMonitor::pause(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  return clock_.sleep(lock, wake_, seconds, [this] { return stopping_; });
}

void ArchiveMonitor::run() {
  host::log::Logger& logger = history_logger();
  logger.debug("ArchiveMonitor started!");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    try {
      run_cycle();
    } catch (...) {
      logger.exception("ArchiveMonitor exception");
      // The result can be ignored: the top of the loop checks for a stop again.
      pause(kFailurePause);
    }
  }
}

void ArchiveMonitor::run_cycle() {
  double cur_time = clock_.now();
  // At 1700035170 the remainder is 30, so the wait is 30 s. On an exact minute the remainder is 0
  // and the wait is 60 s, so that minute isn't run twice.
  double delay = SEC_PERIOD - std::fmod(cur_time, static_cast<double>(SEC_PERIOD));
  if (!pause(delay)) return;
  archive_pass();
}

void ArchiveMonitor::archive_pass() {
  host::log::Logger& logger = history_logger();
  sentrel::SensorHub* sensman = history_.service_manager().sensman;
  // Checked before the enabled flag, so a missing manager is an error even while the archive is
  // off.
  if (!sensman) throw std::runtime_error("no sensor manager");
  std::vector<ArchiveRecord> records;
  if (!enabled_.load()) return;
  // Counts minutes since the epoch, not since the start: 1700035200 is minute 28333920, which a
  // period of 10 divides. A restart therefore doesn't shift the schedule.
  std::int64_t minute = static_cast<std::int64_t>(clock_.now()) / SEC_PERIOD;
  if (minute % period_.load() != 0) return;
  // The guard is inside the loop, so one unreadable sensor loses only its own record.
  for (const std::string& id : get_ids()) {
    try {
      sentrel::ValuePair pair = sensman->get_value_pair(id);
      sentrel::SensorPtr sensor = sensman->get_sensor_by_id(id);
      records.push_back(ArchiveRecord{sensor, pair.first, str2state(pair.second),
                                      static_cast<std::int64_t>(clock_.now()),
                                      record_type::kArchive});
    } catch (...) {
      logger.exception("archive record exception");
    }
  }
  for (const ArchiveRecord& r : records) {
    try {
      logger.debug("adding archive record");
      history_.add_sensor_record(r.sensor, r.value, r.state, r.timestamp, r.history_type);
    } catch (...) {
      logger.exception("adding archive record exception");
    }
  }
  if (!records.empty()) history_.create_history_update_event();
}

}  // namespace services
