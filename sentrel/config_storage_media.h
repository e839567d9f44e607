// The file storages whose archive lives away from the controller's flash: "usb" (the file
// config.tar on the USB drive) and "tftp" (the file config.tar on the TFTP server named by
// ['tftp', 'server'] of the running tree).
//
// Both use the archive format and steps of ConfigFileStorage and re-read their medium on
// every get_config(). The USB storage runs each step inside the host's USB mount wrapper;
// the TFTP storage downloads the archive into the working file /tmp/config.tar before
// reading it and uploads that file after writing it (libcurl, octet mode, no options).
// The working file is always created anew (O_EXCL, no link followed).
//
// Threads: called from the manager's JSON-RPC threads. The medium transfers run outside
// the storage's lock; concurrent TFTP operations are serialised by a lock of their own,
// since they share the working file.
// Failures: ConfigStorageException ("usb config not found", "cannot save usb config", the
// TFTP client's text, or the archive failures of ConfigFileStorage).
#pragma once

#include <mutex>
#include <string>

#include "sentrel/config_storage.h"

namespace sentrel {

constexpr const char* USB_MOUNT_POINT = "/mnt/usbflash";
constexpr const char* EXTERNAL_CONFIG_FILENAME = "config.tar";

class ConfigStorageUSB : public ConfigFileStorage {
 public:
  explicit ConfigStorageUSB(ConfigStore* confman);
  void load() override;
  void save() override;
  std::pair<std::int64_t, std::string> get_info() override;

 protected:
  bool reload_by_default() const override { return true; }

 private:
  const std::string mount_point_;
};

class ConfigStorageTFTP : public ConfigFileStorage {
 public:
  static constexpr const char* FILE_PATH = "/tmp/config.tar";
  static constexpr int PORT = 69;  // overridable by CTL_PORT_TFTP

  explicit ConfigStorageTFTP(ConfigStore* confman);
  // ['tftp', 'server'] of the running tree; null when missing.
  Json::Value get_server();
  void load() override;
  void save() override;
  std::pair<std::int64_t, std::string> get_info() override;

 protected:
  bool reload_by_default() const override { return true; }

 private:
  std::string url();
  void download();
  void upload();

  std::mutex transfer_mu_;  // the working file is shared by every operation
};

}  // namespace sentrel
