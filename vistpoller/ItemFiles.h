// Item files: the current values handed to the outside data service, one value per file
// /tmp/<uuid>/<n>/tc_items/<name> (n = heat system 1..6), the value's text and a newline.
//
// Each write replaces the file whole (a temporary file beside it, renamed over it), so a
// reader meets the old or the new value, never an empty file, and a link planted under the
// item's name is replaced, not followed; a link in place of a folder of the tree is
// refused (see MeterTrees.h). The folder is made at start-up; the writers do not make it.
// Failures are silent (the value is lost) and every writer returns 1, as the drivers
// expect. A double that is not a finite number is not written (logged once while it
// lasts): the item keeps its last file. Paths go through syspaths (CTL_ROOT). Called on the daemon's one thread.
#pragma once

#include <cstdint>
#include <string>

int setItemInt(int32_t value, const std::string& uuid, const std::string& name, int n);
int setItemLong(int64_t value, const std::string& uuid, const std::string& name, int n);
int setItemU64(uint64_t value, const std::string& uuid, const std::string& name, int n);
int setItemDouble(double value, const std::string& uuid, const std::string& name, int n);  // "%f"
// The text with its control characters and malformed bytes escaped (common/shown_text.h).
int setItemString(const std::string& value, const std::string& uuid, const std::string& name, int n);

// The item "Connected" of heat systems 1 to 6: "1" or "0".
void setConnected(bool connected, const std::string& uuid);

// The path of an item file (with the CTL_ROOT in front).
std::string itemPath(const std::string& uuid, int n, const std::string& name);
