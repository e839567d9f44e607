// The configuration archive reader, as the file storages use it on archives from USB and
// TFTP: tar (plain, gzip or bzip2), the two members, the checksum check and the JSON of
// the tree. The input is the archive file. Since a mutated archive rarely keeps a
// matching MD5, the members it yields are also decoded as the storage would after a
// successful check, so the JSON decoding is reached too.
//
// The documented failures (ConfigStorageException, ArchiveError, TreeError) are the only
// ones allowed; any other exception escapes and counts as a crash.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/config_archive.h"
#include "sentrel/config_storage.h"
#include "sentrel/confstore_tree.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string& archive_path() {
  static const std::string path = fuzzing::temp_dir("config_archive") + "/board_config.tar";
  return path;
}

void write_input(const uint8_t* data, size_t size) {
  const int fd = ::open(archive_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_input(data, size);
  using namespace sentrel;
  try {
    ConfigFileStorage storage(nullptr, archive_path());
    storage.load();
    storage.get_info();
  } catch (const ConfigStorageException&) {
  } catch (const ArchiveError&) {
  } catch (const TreeError&) {
  }
  try {
    const ArchiveContent content = read_config_archive(archive_path(), true);
    first_word(content.checksum);
    tree_from_json(content.config);
  } catch (const ConfigStorageException&) {
  } catch (const ArchiveError&) {
  } catch (const TreeError&) {
  }
  return 0;
}
