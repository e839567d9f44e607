#include "vistpoller/ItemFiles.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "base/files.h"
#include "base/output_files.h"
#include "common/shown_text.h"
#include "common/syspaths.h"
#include "vistpoller/MeterTrees.h"

namespace {

// What open(2) with mode 0666 would give: the process's umask applies.
mode_t itemMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string itemRel(int n) { return std::to_string(n) + "/tc_items"; }

int writeItem(const std::string& text, const std::string& uuid, const std::string& name, int n) {
  // A failure keeps the previous value for the outside service; the next pass writes again.
  // The folder is made at start-up, never here.
  vistfiles::tree(uuid).Replace(outfiles::MeterTree::kCurrent, itemRel(n), name, text + "\n", -1, false, false,
                                itemMode());
  return 1;
}

template <class T>
std::string printed(const char* fmt, T value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

}  // namespace

std::string itemPath(const std::string& uuid, int n, const std::string& name) {
  return syspaths::path("/tmp/" + uuid + "/" + std::to_string(n) + "/tc_items/" + name);
}

int setItemInt(int32_t value, const std::string& uuid, const std::string& name, int n) {
  return writeItem(printed("%" PRId32, value), uuid, name, n);
}

int setItemLong(int64_t value, const std::string& uuid, const std::string& name, int n) {
  return writeItem(printed("%" PRId64, value), uuid, name, n);
}

int setItemU64(uint64_t value, const std::string& uuid, const std::string& name, int n) {
  return writeItem(printed("%" PRIu64, value), uuid, name, n);
}

int setItemDouble(double value, const std::string& uuid, const std::string& name, int n) {
  // "%f" of a large value is long; it is written whole. A value that is not a finite
  // number is no reading: the item keeps its last file.
  const std::string key = itemPath(uuid, n, name) + " not finite";
  std::string text;
  if (!outfiles::FormatFinite(value, "%f", &text)) {
    vistfiles::reportOnce(key, "Item " + name + " of " + uuid + "/" + std::to_string(n) +
                                   " is not a finite number; not written.");
    return 1;
  }
  vistfiles::clearReport(key);
  return writeItem(text, uuid, name, n);
}

int setItemString(const std::string& value, const std::string& uuid, const std::string& name, int n) {
  // Texts of the meter (model, serial number, firmware) are one line, whatever it sent.
  return writeItem(showntext::shown(value), uuid, name, n);
}

void setConnected(bool connected, const std::string& uuid) {
  for (int n = 1; n <= 6; ++n) setItemInt(connected ? 1 : 0, uuid, "Connected", n);
}
