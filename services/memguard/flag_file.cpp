#include "services/memguard/flag_file.h"

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace services {

void write_flag_file(const std::string& path) {
  // A FIFO planted in its place would block the caller's thread for good: refused at once.
  base::UniqueFd fd = base::open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

void remove_flag_file(const std::string& path) { ::unlink(path.c_str()); }

bool flag_file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace services
