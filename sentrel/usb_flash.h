// The USB mount wrapper of the host: runs one storage operation with the USB drive's file
// system available at a mount point.
//
// Stand-in for the board's automounter: the drive counts as available when the mount
// point is an existing folder (tests use a plain folder as the mounted drive); nothing
// is mounted or unmounted. With a file name, the operation runs only when that file
// exists directly in the mount point. Otherwise `failure` is thrown and the operation
// does not run. The operation's result and failures pass through unchanged.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

namespace host {

inline bool usb_drive_available(const std::string& mount_point) {
  struct stat st;
  return ::stat(mount_point.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `file_name` empty: no file is required.
template <class Failure, class Op>
auto usb_mount_decorator(const std::string& mount_point, const std::string& file_name,
                         const Failure& failure, Op&& op) -> decltype(op()) {
  if (!usb_drive_available(mount_point)) throw failure;
  if (!file_name.empty()) {
    struct stat st;
    std::string path = mount_point + "/" + file_name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw failure;
  }
  return std::forward<Op>(op)();
}

}  // namespace host
