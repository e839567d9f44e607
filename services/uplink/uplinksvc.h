// ServiceServerConnection: the monitor service that owns the controller's session with the
// central server ("uplinksvc" logger).
//
// start() reads the ['server'] node, builds a new protocol Client on it, arms the connection
// monitor, starts the client, starts the pinger once and subscribes the history handler
// (every EventHistoryUpdate asks for a HISTORY). A configuration change touching ['sensors']
// or ['devices'] re-sends SENSORS, one touching ['info'] re-sends INFO, one touching
// ['server'] runs update(): stop(), join the old client, start() (one session at a time, so a
// late "CLOSED" of the old session cannot follow the new one's "IDENTIFIED").
//
// The service answers the client's call-backs (ClientService): board number (boot-loader
// "boardno", cached), controller state code, history database id and rows, information,
// sensor list, current values; and publishes every protocol state as EventServerProtocol.
//
// ConnectionMonitor reboots the controller (RebootRoutines) when, with "connection_monitor"
// true, no identified session has existed for "no_connection_timeout" seconds after it was
// armed (at start and at the first non-identified state). Pinger requests GET_LAST_ID every
// "ping_period" seconds. A "ping_period" or "no_connection_timeout" that is not a positive
// number is logged and its default used.
//
// Threads: start/stop/update and the configuration reactions on the host's thread or the
// event consumer; call-backs on the client's threads; the pinger and the monitor's timer on
// their own. config and client are swapped whole (atomic shared pointers). shutdown() (the
// host's, and the destructor) stops and joins everything.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/kv_protocol/client.h"
#include "services/kv_protocol/client_protocol.h"
#include "host/info_routines.h"
#include "base/one_shot_timer.h"
#include "host/sensitivity_path_service.h"
#include "base/small_thread.h"

namespace services {

class ServiceServerConnection;

class ConnectionMonitor {
 public:
  static constexpr const char* STOP_STATE = "IDENTIFIED";
  // Makes the armed timer: (delay in seconds, action). Tests replace it.
  using TimerFactory =
      std::function<std::unique_ptr<host::OneShotTimer>(double, std::function<void()>)>;

  explicit ConnectionMonitor(ServiceServerConnection& service);
  ~ConnectionMonitor();
  void no_conection_timeout_cb();
  void start();
  void stop();
  bool is_running() const;
  void on_state_change(const std::string& state);
  void restart();

  TimerFactory timer_factory;
  // What the timer runs; RebootRoutines().do_reboot() unless replaced (tests).
  std::function<void()> reboot;

 private:
  ServiceServerConnection& service_;
  mutable std::mutex lock_;
  std::unique_ptr<host::OneShotTimer> timer_;
};

class Pinger {
 public:
  explicit Pinger(ServiceServerConnection& service);
  ~Pinger();  // stops and joins
  void start();
  void stop();

 private:
  void run();
  host::log::Logger& logger_;
  ServiceServerConnection& service_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  host::SmallThread thread_;
};

class ServiceServerConnection : public host::SensitivityPathService,
                                public kv_protocol::ClientService {
 public:
  static const std::vector<std::string> INFO_ATTRS;
  static constexpr double kDefaultPingPeriod = 120;
  static constexpr double kDefaultNoConnectionTimeout = 172800;

  explicit ServiceServerConnection(host::ServiceManager& serviceman);
  ~ServiceServerConnection() override;

  std::shared_ptr<const Json::Value> update_config();
  void start() override;
  // Asks the client to stop (no wait) and disarms the monitor.
  void stop() override;
  void update();
  // Everything stopped and joined, subscriptions withdrawn (the host's shutdown).
  void shutdown();
  void on_config_path_change_done(sentrel::EventConfigChangeDone& event) override;
  void register_handlers();

  // --- call-backs of the protocol client ---
  Json::Value get_controller_id() override;
  int get_state() override;
  Json::Value get_db_settings();
  Json::Value get_db_id() override;
  Json::Value get_info() override;
  Json::Value get_sensors() override;
  Json::Value get_current_values() override;
  Json::Value get_history_server(const Json::Value& last_record_id) override;
  void on_state_change(const std::string& new_state) override;

  // --- requests ---
  std::shared_ptr<kv_protocol::ClientProtocol> get_protocol();
  void send_ping();
  void send_get_last_id();
  void send_history();
  void send_sensors();
  void send_info();
  void put_event(sentrel::MessagePtr event);

  std::shared_ptr<const Json::Value> config() const { return std::atomic_load(&config_); }
  // A positive number under `key` of the configuration, else `def` (a bad value is logged).
  double positive_setting(const char* key, double def);
  ConnectionMonitor& connection_monitor() { return connection_monitor_; }
  host::log::Logger& logger() { return logger_; }
  // The board-number reader (fw_printenv("boardno", use_cache=true)); tests replace it.
  std::function<std::string()> read_board_number;

 private:
  sentrel::Handler history_handler();

  host::log::Logger& logger_;
  std::shared_ptr<const Json::Value> config_;     // atomic_load / atomic_store
  std::shared_ptr<kv_protocol::Client> client_;   // atomic_load / atomic_store
  std::mutex start_mu_;                           // serialises start/stop/update/shutdown
  std::unique_ptr<Pinger> pinger_;
  host::INFORoutines info_routines_;
  ConnectionMonitor connection_monitor_;
  bool base_started_ = false;
};

}  // namespace services
