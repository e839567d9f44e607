// The TFTP storage against in.tftpd on a loopback port.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sentrel/config_storage.h"
#include "sentrel/confstore.h"
#include "sentrel/testing/confstore_test_util.h"
#include "tests/integration/confstore/peers.h"

namespace {

using namespace std::chrono_literals;
using sentrel::ConfigStorageException;
using sentrel::ConfigStore;
using sentrel::testutil::TempRoot;

// Exercises the "tftp" storage of a ConfigStore against a real in.tftpd started for each test.
// SetUp redirects the TFTP port to a free one, starts the server on a folder below TempRoot and
// waits until it answers; make_store then builds a manager whose startup configuration names that
// server. Writes pass through a local working archive on their way to the server, and reads fetch
// the remote archive into the same path. The tests compare both copies and check what happens when
// the server, the archive or the address is unusable.
Json::Value J(const std::string& t) { return sentrel::tree_from_json(t); }

class TftpStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(server_dir.c_str(), 0777);
    ::chmod(server_dir.c_str(), 0777);  // the server drops to "nobody" to write
    ::mkdir(root.path("/tmp").c_str(), 01777);
    port = testsupport::free_udp_port();
    // This setting is global to the process, so TearDown sets it back to 0 for whatever test runs
    // next.
    syspaths::set_port("TFTP", port);
    server = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:" + std::to_string(port), "-s", "-c", "-p",
        "-u", "nobody", server_dir});
    // Up once it serves a file.
    sentrel::testutil::write_file(server_dir + "/ping", "pong");
    // The server needs a moment to bind its port. Each try is capped at 2 s, and the first correct
    // answer returns from SetUp; falling out of the loop fails the test.
    for (int i = 0; i < 100; ++i) {
      auto r = confstore_it::run({"/usr/bin/curl", "-s", "--tftp-no-options", "--max-time", "2",
                                  "tftp://127.0.0.1:" + std::to_string(port) + "/ping"});
      if (r.first == 0 && r.second == "pong") return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "in.tftpd did not answer: " << server->output();
  }
  void TearDown() override { syspaths::set_port("TFTP", 0); }

  // An empty argument leaves the "tftp" entry out of the tree altogether, which is how a manager
  // without a server is set up.
  std::unique_ptr<ConfigStore> make_store(const std::string& tftp_server = "127.0.0.1") {
    Json::Value tree = J(R"({"system": {"config_revision": 3}, "tag": "local"})");
    if (!tftp_server.empty()) tree["tftp"]["server"] = tftp_server;
    // Matches the config_revision of 3 in the tree above.
    sentrel::testutil::write_file(root.path(ConfigStore::SVNVERSION_FILE), "3");
    sentrel::testutil::write_config_tar(root.path("/mnt/config/startup_config.tar"), tree);
    ConfigStore::Options o;
    o.serve_rpc = false;
    return std::make_unique<ConfigStore>(nullptr, o);
  }

  // Must stay ahead of the paths below, which are initialised from it. The server is declared last
  // and so is destroyed first, before its folder goes away.
  TempRoot root;
  const std::string server_dir = root.path("/tftpboot");
  const std::string working = root.path("/tmp/config.tar");
  int port = 0;
  std::unique_ptr<testsupport::ChildProcess> server;
};

TEST_F(TftpStorage, RoundTripLeavesTheSameBytesLocallyAndOnTheServer) {
  auto store = make_store();
  Json::Value tree = J(R"({"system": {"config_revision": 3}, "tag": "remote", "list": [1, 2]})");
  store->get_storage("tftp").set_config(tree);
  std::string sent = sentrel::testutil::read_file(server_dir + "/config.tar");
  ASSERT_FALSE(sent.empty());
  // The working copy must be byte for byte what was uploaded, not a second archive of the same
  // tree.
  EXPECT_EQ(sent, sentrel::testutil::read_file(working));

  // A fresh manager downloads it again (every read goes to the server).
  auto other = make_store();
  EXPECT_TRUE(sentrel::tree_equal(other->get_config("tftp"), tree));
  Json::Value info = other->get_storage_info("tftp");
  // The reported sum is that of the JSON text, not of the tar file around it.
  EXPECT_EQ(info["md5"].asString(), sentrel::md5_hex(sentrel::tree_to_json(tree)));

  EXPECT_TRUE(other->update_from("tftp").isNull());
  // With true the new configuration is read: update_from fills that one, while the running one
  // below stays "local" because nothing was applied.
  EXPECT_EQ(other->read_config({"tag"}, true).asString(), "remote");
  EXPECT_EQ(other->read_config({"tag"}).asString(), "local");
}

TEST_F(TftpStorage, TamperedOrMissingRemoteArchiveFails) {
  auto store = make_store();
  try {
    store->get_config("tftp");
    FAIL() << "no file on the server";
  } catch (const ConfigStorageException& e) {
    EXPECT_NE(std::string(e.what()).find("tftp"), std::string::npos) << e.what();
  }
  // A well-formed archive whose checksum line belongs to {"a": 1} while the content is {"a": 2},
  // so only comparing the sums can reveal the mismatch.
  sentrel::testutil::write_tar(server_dir + "/config.tar",
                               {{"board_config.json", "{\"a\": 2}"},
                                {"board_config.json.md5", sentrel::checksum_line("{\"a\": 1}")}});
  ::chmod((server_dir + "/config.tar").c_str(), 0644);
  try {
    store->get_config("tftp");
    FAIL();
  } catch (const ConfigStorageException& e) {
    EXPECT_STREQ(e.what(), "check sum error");
  }
  // The same failure that get_config throws is returned as a text by update_from.
  EXPECT_EQ(store->update_from("tftp"), Json::Value("check sum error"));
}

TEST_F(TftpStorage, WithoutAServerEveryOperationFailsAndNothingIsSent) {
  auto store = make_store("");
  sentrel::ConfigStorage& tftp = store->get_storage("tftp");
  EXPECT_THROW(tftp.get_config(), ConfigStorageException);
  EXPECT_THROW(tftp.set_config(J(R"({"x": 1})")), ConfigStorageException);
  EXPECT_TRUE(sentrel::testutil::exists(working));  // the local copy was written first
  EXPECT_FALSE(sentrel::testutil::exists(server_dir + "/config.tar"));
  // Asking for information does not throw here; a storage that cannot be read gives an empty
  // object.
  EXPECT_EQ(store->get_storage_info("tftp"), Json::Value(Json::objectValue));
}

TEST_F(TftpStorage, AServerTextThatIsNoHostNameIsRefused) {
  // The text starts with a valid address, so looking at its beginning alone would not be enough to
  // refuse it.
  auto store = make_store("127.0.0.1/../x");
  EXPECT_THROW(store->get_config("tftp"), ConfigStorageException);
}

TEST_F(TftpStorage, DownloadReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  auto store = make_store();
  store->get_storage("tftp").set_config(J(R"({"tag": "remote"})"));
  const std::string victim = root.path("/victim");
  sentrel::testutil::write_file(victim, "precious");
  ::unlink(working.c_str());
  // The upload left a regular file at the working path, which had to be removed before the link
  // could take its place. Opening that path for writing would now overwrite the victim, so the
  // download has to replace the link itself.
  ASSERT_EQ(::symlink(victim.c_str(), working.c_str()), 0);
  EXPECT_EQ(store->get_config("tftp")["tag"].asString(), "remote");
  EXPECT_EQ(sentrel::testutil::read_file(victim), "precious");
}

}  // namespace
