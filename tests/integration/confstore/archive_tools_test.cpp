// The configuration archive against the standard tools: what the storages write passes
// tar and md5sum -c, and what tar writes (also compressed) loads.
#include <gtest/gtest.h>

#include "sentrel/config_storage.h"
#include "sentrel/testing/confstore_test_util.h"
#include "tests/integration/confstore/peers.h"

namespace {

using confstore_it::run;
using sentrel::ConfigFileStorage;
using sentrel::testutil::TempRoot;

// Checks ConfigFileStorage against the system's tar and md5sum in both directions. An archive
// written by set_config must list, unpack and verify with those tools, and archives built by tar
// must load through get_config. Each test keeps its files in its own TempRoot and starts the tools
// through run, which yields the exit status first and the printed text second.
TEST(ArchiveTools, SavedArchivePassesTarAndMd5sum) {
  TempRoot root;
  const std::string tar = root.path("/store/config.tar");
  ConfigFileStorage st(nullptr, tar);
  st.set_config(sentrel::tree_from_json(R"({"system": {"config_revision": 1}, "text": "ünï"})"));

  auto list = run({"/usr/bin/tar", "-tvf", tar});
  ASSERT_EQ(list.first, 0) << list.second;
  auto names = run({"/usr/bin/tar", "-tf", tar});
  // Pins the order as well as the names: the JSON member comes first, its checksum second.
  EXPECT_EQ(names.second, "board_config.json\nboard_config.json.md5\n");

  const std::string out = root.path("/extracted");
  sentrel::testutil::make_parent(out + "/x");
  ASSERT_EQ(run({"/usr/bin/tar", "-xf", tar, "-C", out}).first, 0);
  // md5sum resolves the member name against its working folder: run it there.
  auto check = run({"/usr/bin/env", "-C", out, "md5sum", "-c", "board_config.json.md5"});
  EXPECT_EQ(check.first, 0) << check.second;
  EXPECT_EQ(check.second, "board_config.json: OK\n");
}

TEST(ArchiveTools, ArchivesMadeByTarLoadPlainGzipAndBzip2) {
  TempRoot root;
  const std::string src = root.path("/src");
  std::string json = R"({"made": "by tar"})";
  sentrel::testutil::write_file(src + "/board_config.json", json);
  sentrel::testutil::write_file(src + "/board_config.json.md5", sentrel::checksum_line(json));
  // The flags give plain, gzip and bzip2 archives, yet each file name ends in .tar, so the
  // extension says nothing about the compression.
  for (const char* flags : {"cf", "czf", "cjf"}) {
    const std::string tar = root.path(std::string("/out/") + flags + ".tar");
    sentrel::testutil::make_parent(tar);
    // The checksum goes in before the JSON, the reverse of what the storage writes, so loading
    // must not depend on member order.
    auto made = run({"/usr/bin/tar", flags, tar, "-C", src, "board_config.json.md5", "board_config.json"});
    ASSERT_EQ(made.first, 0) << made.second;
    ConfigFileStorage st(nullptr, tar);
    EXPECT_EQ(st.get_config()["made"].asString(), "by tar") << flags;
  }
}

}  // namespace
