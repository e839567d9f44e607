// CJSONRPCConnector: one per meter id. Fetches the meter's settings from the local
// configuration service (JSON-RPC "get_config" over HTTP) and owns every output file of
// that meter: current values under /tmp/<id>/<n>/tc_items/, archive lines under
// /mnt/storage/<id>/<n>/tc_archives/ (or tc_tmp_archives/), the resume points, the
// timestamp files and the force-update flag. The class-wide Start/StopExternalSystem
// remove and write /tmp/extds_pause. All fixed paths go through syspaths (CTL_ROOT).
//
// Construction and GetInitParameters1 run on the main thread at start-up; afterwards only
// the meter's driver thread uses the object. File failures are silent: a value that
// cannot be written is skipped. The fetch retries every 5 s without end (the pause is
// injectable for tests); only a reply that parses and whose "jsonrpc" and "id" match the
// request is taken.
#pragma once

#include <json/json.h>

#include <functional>
#include <list>
#include <map>
#include <string>

#include "JSONRPCParameterMap.h"

struct ConfigOnePortSettings {
  std::map<std::string, std::string> portParams;
  std::list<std::map<std::string, std::string>> drivers;
};

class CJSONRPCConnector {
 public:
  CJSONRPCConnector(std::string id, int defaultSystem);
  virtual ~CJSONRPCConnector();
  CJSONRPCConnector(const CJSONRPCConnector&) = delete;
  CJSONRPCConnector& operator=(const CJSONRPCConnector&) = delete;

  // A meter id is used as one path component: letters, digits, '-' and '_' only.
  static bool IsValidMeterId(const std::string& id);
  // "http://127.0.0.1:<port>/" with the port of the service (CTL_PORT_HMCONFIG, 8082).
  static std::string ServerAddress();
  // Replaces the pause between tries (default: sleep for that many seconds).
  static void SetRetryPause(std::function<void(unsigned)> pause);

  // --- configuration fetch
  std::list<ConfigOnePortSettings> GetInitParameters1();
  // The meter's settings from the service's "get_config" reply `root` (the whole reply
  // object); also prepares the folders of the heating systems it names.
  std::list<ConfigOnePortSettings> SettingsFromReply(const Json::Value& root);
  int ExecJSONRPCFunc(std::string method, Json::Value params, Json::Value* reply);
  int ExecJSONRPCFuncLowLevel(std::string request, Json::Value* reply);
  // True when `text` is a JSON object with "jsonrpc" "2.0" and the "id" `expected_id`,
  // that is a reply to the request; `*reply` then holds it (untouched otherwise).
  static bool ParseReply(const std::string& text, const Json::Value& expected_id, Json::Value* reply);
  static int JsonToMap(std::map<std::string, std::string>& out, Json::Value object);
  int InitTeplosystemsFromConfig(Json::Value& systems);
  std::string GetCurrentDirName(int index);
  std::string GetArchDirName(int index, bool tmp);
  int DefaultSystem() const { return m_defaultSystem; }

  // --- output files
  int SendParameters_tofile(std::list<OneParameterFromHCD> values);
  void SendControllerConnectionState(bool connected);
  int SendArchParameters_tofile(std::list<OneParameterFromHCD> values, JSONRPCParameterType kind,
                                bool tmp);
  int PutMaxTimestampArch(JSONRPCParameterType kind, long time);
  long GetMaxTimestampArch(JSONRPCParameterType kind);
  void PutVKT7Timestamp();
  void PutVKT9Timestamp();
  long GetVKT7Timestamp();
  long GetVKT9Timestamp();
  bool IsForceUpdate();
  static void StopExternalSystem();
  static void StartExternalSystem();

 private:
  std::string MakeDir(std::map<int, std::string>& cache, int key, const std::string& root,
                      int index, const char* leaf);

  int m_requestCounter = 1;
  std::string m_id;
  std::string m_currentRoot;
  std::string m_archRoot;
  std::string m_forceUpdatePath;
  std::map<int, std::string> m_archDirs;
  std::map<int, std::string> m_currentDirs;
  int m_defaultSystem;
};
