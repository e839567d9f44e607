// vistpoller's file writers: archive lines (each its own open, flock, append, fdatasync,
// unlock and close) on a disk folder and on tmpfs, and one item write (temporary file,
// fsync, rename, fsync of the folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/files.h"
#include "common/syspaths.h"
#include "vistpoller/ArchiveHolder.h"
#include "vistpoller/ItemFiles.h"

namespace {

// A fresh root under `parent` with one meter's folders; removed by the destructor.
class Root {
 public:
  explicit Root(const std::string& parent) {
    std::string tmpl = parent + "/bench_vistpoller_XXXXXX";
    path = mkdtemp(&tmpl[0]) ? tmpl : "";
    syspaths::set_root(path);
    base::make_dirs(path + "/mnt/storage/m/1/tc_archives");
    base::make_dirs(path + "/tmp/m/1/tc_items");
  }
  ~Root() {
    syspaths::set_root("");
    const std::string files[] = {path + "/mnt/storage/m/1/tc_archives/A1", path + "/tmp/m/1/tc_items/A3"};
    for (const std::string& f : files) unlink(f.c_str());
    for (const char* d : {"/mnt/storage/m/1/tc_archives", "/mnt/storage/m/1", "/mnt/storage/m", "/mnt/storage",
                          "/mnt", "/tmp/m/1/tc_items", "/tmp/m/1", "/tmp/m", "/tmp", ""})
      rmdir((path + d).c_str());
  }
  std::string path;
};

void archiveLines(benchmark::State& state, const char* parent) {
  Root root(parent);
  ArchiveHolder holder;
  holder.uuid = "m";
  struct tm when = {};
  when.tm_year = 117;
  when.tm_mday = 1;
  when.tm_isdst = -1;
  for (auto _ : state) {
    holder.addDouble("A1", 1.5);
    holder.flushPending(&when, 0, 192, 1, false);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ArchiveLineOnDisk(benchmark::State& state) { archiveLines(state, "/var/tmp"); }
void BM_ArchiveLineOnTmpfs(benchmark::State& state) { archiveLines(state, "/dev/shm"); }

void BM_ItemWrite(benchmark::State& state) {
  Root root(state.range(0) ? "/dev/shm" : "/var/tmp");
  double v = 0;
  for (auto _ : state) setItemDouble(v += 0.5, "m", "A3", 1);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ArchiveLineOnDisk)->UseRealTime();
BENCHMARK(BM_ArchiveLineOnTmpfs)->UseRealTime();
BENCHMARK(BM_ItemWrite)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
