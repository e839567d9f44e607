/*
 * Puts the archive steps inherited from ConfigFileStorage to work on a removable drive and on a
 * remote server. The USB overrides run one archive step inside the host's mount wrapper. The TFTP
 * overrides add a transfer: loading and reading the info download first and then open the archive,
 * while saving writes the archive first and then uploads it. Helpers check the host before it
 * enters the URL, join libcurl to a file descriptor, and turn foreign exceptions into
 * ConfigStorageException. One mutex spans both halves of a TFTP operation.
 */
#include "sentrel/config_storage_media.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "sentrel/confstore.h"
#include "common/syspaths.h"
#include "sentrel/usb_flash.h"

namespace sentrel {

// ---------------------------------------------------------------- USB

ConfigStorageUSB::ConfigStorageUSB(ConfigStore* confman)
    : ConfigFileStorage(confman, syspaths::path(USB_MOUNT_POINT) + "/" + EXTERNAL_CONFIG_FILENAME),
      mount_point_(syspaths::path(USB_MOUNT_POINT)) {}

void ConfigStorageUSB::load() {
  host::usb_mount_decorator(mount_point_, EXTERNAL_CONFIG_FILENAME,
                            ConfigStorageException("usb config not found"),
                            [this] { load_archive(); });
}

void ConfigStorageUSB::save() {
  // The file name is empty here, where load() passes the archive's name: a save may be what first
  // creates the file on the drive.
  host::usb_mount_decorator(mount_point_, "", ConfigStorageException("cannot save usb config"),
                            [this] { save_archive(); });
}

std::pair<std::int64_t, std::string> ConfigStorageUSB::get_info() {
  return host::usb_mount_decorator(mount_point_, EXTERNAL_CONFIG_FILENAME,
                                   ConfigStorageException("usb config not found"),
                                   [this] { return info_archive(); });
}

// ---------------------------------------------------------------- TFTP

namespace {

// A host name or an IPv4/IPv6 address: nothing that could change what the URL names.
bool valid_host(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  bool has_colon = false;
  for (char c : h) {
    if (c == ':') {
      has_colon = true;
      continue;
    }
    // The cast matters: isalnum() is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes. Refusing characters such as '/', '@', '?' and '%' keeps the server
    // setting from adding a path, a user or an escape to the URL.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  // With a colon the text must look like an IPv6 address: "::1" passes, while "host:69" fails on
  // its letters, so a port cannot be given in the setting.
  return !has_colon || h.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

// Owns the easy handle for one transfer and frees it on an exception too. h is null when libcurl
// cannot create a handle, so check it before setting options.
struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

// Write callback: write() may take less than it was given, so the loop goes on from data + done.
// Of 512 bytes with 200 taken, the next call offers the remaining 312.
size_t write_fd(char* data, size_t size, size_t n, void* user) {
  int fd = *static_cast<int*>(user);
  size_t total = size * n, done = 0;
  while (done < total) {
    ssize_t w = ::write(fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;  // makes curl fail the transfer
    }
    done += static_cast<size_t>(w);
  }
  return total;
}

size_t read_fd(char* data, size_t size, size_t n, void* user) {
  int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t r = ::read(fd, data, size * n);
    // Zero at the end of the file tells libcurl that the upload is complete, and a short read is
    // fine. An error must therefore not be returned as zero, or a truncated upload would look
    // finished.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Runs the transfer for both directions; the caller sets the callbacks, and for an upload the
// size, on the handle beforehand.
void perform(Curl& c, const std::string& url) {
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c.h, CURLOPT_TFTP_NO_OPTIONS, 1L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 10L);
  // Limits the whole transfer to 60 seconds. The caller holds transfer_mu_ meanwhile, so other
  // TFTP operations on this storage wait as long.
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "tftp");
  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    // err was zeroed above, so an empty text means libcurl left no detail, and the general text
    // for the code is used.
    throw ConfigStorageException(std::string("tftp error: ") + (err[0] ? err : curl_easy_strerror(rc)));
  }
}

}  // namespace

ConfigStorageTFTP::ConfigStorageTFTP(ConfigStore* confman)
    : ConfigFileStorage(confman, syspaths::path(FILE_PATH)) {
  // The global set-up has to happen once, before the first handle is made, even if several
  // storages are constructed at the same time.
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  set_no_follow(true);
}

Json::Value ConfigStorageTFTP::get_server() {
  if (!confman_) return Json::Value();
  return confman_->read_config({"tftp", "server"});
}

std::string ConfigStorageTFTP::url() {
  Json::Value server = get_server();
  // The server is read anew for each transfer, so a changed setting counts from the next operation
  // on. A null, from a missing setting or a null confman_, ends here.
  if (!server.isString()) throw ConfigStorageException("tftp error: no tftp server configured");
  std::string host = server.asString();
  if (!valid_host(host)) throw ConfigStorageException("tftp error: invalid tftp server '" + host + "'");
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "::1" becomes
  // "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "tftp://" + host + ":" + std::to_string(syspaths::port("TFTP", PORT)) + "/" +
         EXTERNAL_CONFIG_FILENAME + ";mode=octet";
}

void ConfigStorageTFTP::download() {
  const std::string target = file_path();
  // The temporary file lies in the target's folder, so rename() stays on one file system and swaps
  // the file in as one step. Until then a failed transfer leaves the previous working file in
  // place.
  std::string tmpl = target + ".XXXXXX";
  int fd = ::mkstemp(&tmpl[0]);
  if (fd < 0) {
    throw ConfigStorageException("load error [Errno " + std::to_string(errno) + "] " +
                                 std::strerror(errno) + ": '" + tmpl + "'");
  }
  try {
    Curl c;
    if (!c.h) throw ConfigStorageException("tftp error: cannot create the client");
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, write_fd);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &fd);
    perform(c, url());
    // A write error may surface as late as close(), so the result is checked before the file takes
    // the target's name. Setting fd to -1 keeps the handler below from closing the descriptor
    // twice.
    if (::close(fd) != 0) {
      fd = -1;
      throw ConfigStorageException(std::string("load error ") + std::strerror(errno));
    }
    fd = -1;
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
      throw ConfigStorageException(std::string("load error ") + std::strerror(errno) + ": '" + target + "'");
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    throw;
  }
}

void ConfigStorageTFTP::upload() {
  // In /tmp: only a regular file goes out; a FIFO planted there would block the upload.
  int fd = base::open_regular(file_path(), O_RDONLY).release();
  if (fd < 0) {
    throw ConfigStorageException(std::string("tftp error: ") + std::strerror(errno) + ": '" +
                                 file_path() + "'");
  }
  try {
    // Seeking to the end gives the size; the offset must then go back to the start, because
    // read_fd reads from the current position.
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    Curl c;
    if (!c.h) throw ConfigStorageException("tftp error: cannot create the client");
    curl_easy_setopt(c.h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c.h, CURLOPT_READFUNCTION, read_fd);
    curl_easy_setopt(c.h, CURLOPT_READDATA, &fd);
    curl_easy_setopt(c.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    perform(c, url());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

namespace {

// Every failure of a TFTP operation reaches the caller as a ConfigStorageException.
template <class F>
auto as_storage_failure(F&& f) -> decltype(f()) {
  // ArchiveError and TreeError become ConfigStorageException with the same text. The specific
  // clause has to come first, since that type is a std::exception as well.
  try {
    return f();
  } catch (const ConfigStorageException&) {
    throw;
  } catch (const std::exception& e) {
    throw ConfigStorageException(e.what());
  }
}

}  // namespace

void ConfigStorageTFTP::load() {
  // Held over both steps, or another operation could replace the working file between the download
  // and the reading of it.
  std::lock_guard<std::mutex> g(transfer_mu_);
  as_storage_failure([this] {
    download();
    load_archive();
  });
}

void ConfigStorageTFTP::save() {
  std::lock_guard<std::mutex> g(transfer_mu_);
  as_storage_failure([this] {
    // If the upload fails, the working file already holds the new tree, but a later load downloads
    // over it.
    save_archive();
    upload();
  });
}

std::pair<std::int64_t, std::string> ConfigStorageTFTP::get_info() {
  std::lock_guard<std::mutex> g(transfer_mu_);
  return as_storage_failure([this] {
    // Even the size and checksum need the complete archive downloaded; the in-memory copy stays as
    // it is.
    download();
    return info_archive();
  });
}

}  // namespace sentrel
