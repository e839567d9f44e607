/*
 * Checks the file and memory storages through their public calls, with archives placed under a
 * temporary root. The file tests write an archive, either through a storage or directly with the
 * test helpers, and often read it back through a new storage object, since one that has loaded
 * would answer from its in-memory copy. They pin down the stored bytes, which damage raises which
 * kind of exception, and what remains after a failed save. The memory tests compare tree pointers
 * to tell sharing from copying.
 */
#include "sentrel/config_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sentrel/testing/confstore_test_util.h"

namespace sentrel {
namespace {

using testutil::TempRoot;

Json::Value J(const std::string& text) { return tree_from_json(text); }

class FileStorageTest : public ::testing::Test {
 protected:
  TempRoot root;
  // The same relocated path that ConfigStartupStorage works on, so a test can plant or remove the
  // archive behind the storage's back.
  std::string file = root.path(ConfigStartupStorage::FILE_PATH);
};

TEST_F(FileStorageTest, SavedArchiveReloadsInAFreshStorageAndLeavesNoTemporaryFile) {
  // The non-ASCII letter and the escaped quote check that text survives encoding and decoding.
  Json::Value tree = J(R"({"system": {"config_revision": 5}, "text": "é\"x"})");
  {
    // The inner scope ends this storage, so the tree read below can come from nowhere but the
    // file.
    ConfigStartupStorage st(nullptr);
    st.set_config(tree);  // creates /mnt/config under the root as well
  }
  EXPECT_FALSE(testutil::exists(file + ".tmp"));
  ConfigStartupStorage fresh(nullptr);
  EXPECT_TRUE(tree_equal(fresh.get_config(), tree));
}

TEST_F(FileStorageTest, ArchiveHoldsExactlyTheTwoMembersWithAnMd5sumLine) {
  ConfigStartupStorage st(nullptr);
  st.set_config(J("{}"));
  ArchiveContent c = read_config_archive(file, false);
  EXPECT_EQ(c.config, "{}");
  EXPECT_EQ(c.config_size, 2);
  EXPECT_EQ(c.checksum, "99914b932bd37a50b983c5e7c90ae93b  board_config.json\n");
  // 32 digits, two spaces, 17 characters of file name and a newline make 52.
  EXPECT_EQ(c.checksum.size(), 52u);
  EXPECT_EQ(st.get_info(), std::make_pair(std::int64_t{2}, std::string("99914b932bd37a50b983c5e7c90ae93b")));
}

TEST_F(FileStorageTest, ChecksumVariantsAndDamage) {
  const std::string json = R"({"a": 1})";
  const std::string md5 = md5_hex(json);
  std::string upper = md5;
  // The digest is compared case-sensitively: the same digits in capitals count as a mismatch in
  // the table below.
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    const char* filter;
    // A mismatch must be the ConfigStorageException "check sum error", while kOtherError stands
    // for failures that must be of another type.
    enum { kLoads, kChecksumError, kOtherError } outcome;
  } cases[] = {
      {"digest only", {{"board_config.json", json}, {"board_config.json.md5", md5}}, "", Case::kLoads},
      {"members swapped, extra member",
       {{"x", "y"}, {"board_config.json.md5", "\t" + md5 + " whatever\r\n"}, {"board_config.json", json}},
       "",
       Case::kLoads},
      {"gzip", {{"board_config.json", json}, {"board_config.json.md5", checksum_line(json)}}, "gzip", Case::kLoads},
      {"bzip2", {{"board_config.json", json}, {"board_config.json.md5", checksum_line(json)}}, "bzip2", Case::kLoads},
      {"capital digest", {{"board_config.json", json}, {"board_config.json.md5", upper}}, "", Case::kChecksumError},
      {"edited json", {{"board_config.json", R"({"a": 2})"}, {"board_config.json.md5", checksum_line(json)}}, "",
       Case::kChecksumError},
      {"no checksum member", {{"board_config.json", json}}, "", Case::kOtherError},
      // No word to compare with: a damaged archive, not a mismatch.
      {"blank checksum", {{"board_config.json", json}, {"board_config.json.md5", " \n"}}, "", Case::kOtherError},
      {"empty checksum", {{"board_config.json", json}, {"board_config.json.md5", ""}}, "", Case::kOtherError},
      {"bad json", {{"board_config.json", "{"}, {"board_config.json.md5", checksum_line("{")}}, "", Case::kOtherError},
  };
  for (const Case& c : cases) {
    testutil::write_tar(file, c.members, c.filter);
    // A new storage for each case, so that no tree from an earlier case is served from memory.
    ConfigStartupStorage st(nullptr);
    switch (c.outcome) {
      case Case::kLoads:
        EXPECT_TRUE(tree_equal(st.get_config(), J(json))) << c.what;
        break;
      case Case::kChecksumError:
        try {
          st.get_config();
          ADD_FAILURE() << c.what;
        } catch (const ConfigStorageException& e) {
          EXPECT_STREQ(e.what(), "check sum error") << c.what;
        }
        break;
      case Case::kOtherError:
        try {
          st.get_config();
          // Reached when nothing was thrown. The first handler below must stay ahead of the
          // general one, which would otherwise accept a ConfigStorageException too.
          ADD_FAILURE() << c.what;
        } catch (const ConfigStorageException& e) {
          ADD_FAILURE() << c.what << ": " << e.what();
        } catch (const std::exception&) {
        }
        break;
    }
  }
}

TEST_F(FileStorageTest, EmptyOrForeignFileIsNotAStorageException) {
  for (const char* content : {"", "not a tar archive at all"}) {
    testutil::write_file(file, content);
    ConfigStartupStorage st(nullptr);
    // A file that exists but is no archive gives ArchiveError, unlike a missing file, which gives
    // a "load error" ConfigStorageException.
    EXPECT_THROW(st.get_config(), ArchiveError) << '"' << content << '"';
  }
}

// A small compressed file that unpacks to a huge member is damaged, not read into memory;
// so is one whose configuration only hides behind such a member.
TEST_F(FileStorageTest, MembersOverTheSizeLimitMakeTheArchiveDamaged) {
  // Valid JSON of exactly `size` bytes, with its checksum line.
  auto config_of_size = [](std::int64_t size) {
    // Spaces after the closing brace are valid JSON, so the size can be set to the byte without
    // changing the tree. The size must be at least 2, or the subtraction wraps round.
    std::string json = "{}" + std::string(static_cast<size_t>(size) - 2, ' ');
    return std::vector<std::pair<std::string, std::string>>{
        {"board_config.json", json}, {"board_config.json.md5", checksum_line(json)}};
  };
  auto with_foreign = [](std::vector<std::pair<std::string, std::string>> members, std::int64_t size) {
    // Put at the front, so that a reader meets the oversized member before it finds the
    // configuration.
    members.insert(members.begin(), {"padding", std::string(static_cast<size_t>(size), '\0')});
    return members;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    bool loads;
  } cases[] = {
      {"configuration at the limit", config_of_size(kMaxArchiveMemberBytes), true},
      {"configuration one byte over", config_of_size(kMaxArchiveMemberBytes + 1), false},
      {"a foreign member over the limit first", with_foreign(config_of_size(2), kMaxArchiveMemberBytes + 1),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compression makes the long runs of equal bytes small on disk, so the limit has to act on the
    // unpacked size.
    testutil::write_tar(file, c.members, "gzip");
    ConfigStartupStorage st(nullptr);
    if (c.loads) {
      EXPECT_TRUE(tree_equal(st.get_config(), J("{}")));
      // The reported size includes the padding spaces, and a member of exactly the limit is still
      // accepted.
      EXPECT_EQ(st.get_info().first, kMaxArchiveMemberBytes);
    } else {
      EXPECT_THROW(st.get_config(), ArchiveError);
      EXPECT_THROW(st.get_info(), ArchiveError);
    }
  }
}

TEST_F(FileStorageTest, MissingFileIsALoadErrorAndIsRetriedNextTime) {
  ConfigStartupStorage st(nullptr);
  try {
    st.get_config();
    FAIL();
  } catch (const ConfigStorageException& e) {
    // rfind() with position 0 can match at the start alone, so this tests the prefix and leaves
    // the system's error text open.
    EXPECT_EQ(std::string(e.what()).rfind("load error ", 0), 0u) << e.what();
  }
  // The failed load left no in-memory copy, so the same storage object tries the file again and
  // finds it.
  testutil::write_config_tar(file, J(R"({"b": 1})"));
  EXPECT_TRUE(tree_equal(st.get_config(), J(R"({"b": 1})")));
}

TEST_F(FileStorageTest, EqualTreeIsNotWrittenAgainAndSaveFalseStaysInMemory) {
  ConfigStartupStorage st(nullptr);
  st.set_config(J(R"({"v": 1})"));
  struct stat first;
  // Shows that the first save did write the file; without this, its absence after the second save
  // would prove nothing.
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  ::unlink(file.c_str());
  st.set_config(J(R"({"v": 1.0})"));  // equal: no write at all
  EXPECT_FALSE(testutil::exists(file));

  testutil::write_config_tar(file, J(R"({"v": "file"})"));
  // With save false the tree replaces the in-memory copy alone, so memory and archive now differ
  // on purpose. The plain read returns "memory", and the reload brings "file".
  st.set_shared(std::make_shared<const Json::Value>(J(R"({"v": "memory"})")), false);
  EXPECT_EQ(st.get_config()["v"].asString(), "memory");
  EXPECT_EQ(st.get_config(true)["v"].asString(), "file");
}

TEST_F(FileStorageTest, InfoIsAsStoredWithoutVerification) {
  testutil::write_tar(file, {{"board_config.json", "{\"a\":1}"}, {"board_config.json.md5", "deadbeef  x\n"}});
  ConfigStartupStorage st(nullptr);
  // The JSON text is 7 bytes long, and "deadbeef" is returned although it is not the digest of
  // that text; loading this archive would fail.
  EXPECT_EQ(st.get_info(), std::make_pair(std::int64_t{7}, std::string("deadbeef")));
}

TEST_F(FileStorageTest, InfoOfAChecksumMemberWithoutAWordFails) {
  testutil::write_tar(file, {{"board_config.json", "{}"}, {"board_config.json.md5", " \t\n"}});
  ConfigStartupStorage st(nullptr);
  // A member of blanks holds no first word, and that is an error rather than an empty checksum.
  EXPECT_THROW(st.get_info(), ArchiveError);
}

TEST_F(FileStorageTest, FailedSaveIsReportedAndTheStorageKeepsWhatItReallyHolds) {
  ConfigStartupStorage st(nullptr);
  st.set_config(J(R"({"v": 1})"));
  // A folder in the way of the temporary file: it cannot be made.
  testutil::write_file(file + ".tmp/blocker", "x");
  EXPECT_THROW(st.set_config(J(R"({"v": 2})")), ConfigStorageException);
  // The tree with 2 was the in-memory copy during the attempt; the failed save put 1 back. The
  // next line checks the archive itself through a new storage.
  EXPECT_EQ(st.get_config()["v"].asInt(), 1);
  EXPECT_EQ(ConfigStartupStorage(nullptr).get_config()["v"].asInt(), 1);
}

TEST_F(FileStorageTest, SaveReplacesAPlantedLinkAtTheTemporaryPathInsteadOfFollowingIt) {
  std::string victim = root.path("/victim");
  testutil::write_file(victim, "precious");
  // The folder has to exist before the link can be placed in it, as no save has created it yet.
  testutil::make_parent(file);
  ASSERT_EQ(::symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
  ConfigStartupStorage st(nullptr);
  st.set_config(J(R"({"v": 1})"));
  // Writing through the link would have overwritten this file. The archive must still arrive at
  // its real path, which the next line checks.
  EXPECT_EQ(testutil::read_file(victim), "precious");
  EXPECT_EQ(ConfigStartupStorage(nullptr).get_config()["v"].asInt(), 1);
}

TEST(RamStorageTest, EmptyFailsThenHoldsSnapshots) {
  ConfigRamStorage st(nullptr);
  try {
    st.get_shared();
    FAIL();
  } catch (const ConfigStorageException& e) {
    EXPECT_STREQ(e.what(), "config not set");
  }
  auto tree = std::make_shared<const Json::Value>(J(R"({"a": 1})"));
  st.set_shared(tree);
  EXPECT_EQ(st.get_shared(), tree);  // the tree itself, no copy
  Json::Value copy = st.get_config();
  // get_config() gives a deep copy, so this change must not show in the stored tree.
  copy["a"] = 2;
  EXPECT_EQ((*st.get_shared())["a"].asInt(), 1);
}

TEST(RamStorageTest, UpdateNeverChangesASnapshotAReaderHolds) {
  ConfigRamStorage st(nullptr);
  st.set_config(J(R"({"a": 1})"));
  // This second reference is what makes update() work on a copy: the reader keeps 1 while the
  // storage moves on to 2.
  ConstTree reader = st.get_shared();
  st.update([](Json::Value& t) {
    t["a"] = 2;
    return true;
  });
  EXPECT_EQ((*reader)["a"].asInt(), 1);
  EXPECT_EQ((*st.get_shared())["a"].asInt(), 2);
  reader.reset();
  // No reader left: changed in place, still seen by the next reader.
  const Json::Value* before = st.get_shared().get();
  st.update([](Json::Value& t) {
    t["a"] = 3;
    return true;
  });
  // The same address shows that no copy was made: the tree was created by the first update, and
  // the temporary snapshot behind `before` was already released. A reader still holding one would
  // have forced a copy.
  EXPECT_EQ(st.get_shared().get(), before);
  EXPECT_EQ((*st.get_shared())["a"].asInt(), 3);
}

}  // namespace
}  // namespace sentrel
