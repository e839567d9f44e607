/*
 * Runs the USB storage against a temporary root, where a plain folder at the mount point plays the
 * drive. The tests cover a missing drive or file, fresh reads after the file changes, and saves
 * that are skipped for an equal tree.
 */
#include "sentrel/config_storage_media.h"

#include <gtest/gtest.h>

#include "sentrel/testing/confstore_test_util.h"

namespace sentrel {
namespace {

using testutil::TempRoot;

Json::Value J(const std::string& text) { return tree_from_json(text); }

class UsbStorageTest : public ::testing::Test {
 protected:
  void plug_in() { testutil::make_parent(mount + "/config.tar"); }
  // Returns the failure's text for comparison; another exception type escapes and fails the test.
  std::string expect_failure(const std::function<void()>& op) {
    try {
      op();
    } catch (const ConfigStorageException& e) {
      return e.what();
    }
    return "no failure";
  }

  // Must be declared before mount and file, which are initialised from it.
  TempRoot root;
  const std::string mount = root.path(USB_MOUNT_POINT);
  const std::string file = mount + "/config.tar";
};

TEST_F(UsbStorageTest, WithoutADriveNothingRunsAndNothingIsWritten) {
  ConfigStorageUSB usb(nullptr);
  testutil::make_parent(mount);
  EXPECT_EQ(expect_failure([&] { usb.get_config(); }), "usb config not found");
  EXPECT_EQ(expect_failure([&] { usb.get_info(); }), "usb config not found");
  EXPECT_EQ(expect_failure([&] { usb.set_config(J(R"({"a": 1})")); }), "cannot save usb config");
  // A save without a drive must not create the mount folder and write there.
  EXPECT_FALSE(testutil::exists(mount));
  plug_in();  // a drive without the file
  EXPECT_EQ(expect_failure([&] { usb.get_config(); }), "usb config not found");
}

TEST_F(UsbStorageTest, ReadsTheDriveAnewOnEveryCall) {
  plug_in();
  ConfigStorageUSB usb(nullptr);
  testutil::write_config_tar(file, J(R"({"v": 1})"));
  EXPECT_EQ(usb.get_config()["v"].asInt(), 1);
  testutil::write_config_tar(file, J(R"({"v": 2})"));
  EXPECT_EQ(usb.get_config()["v"].asInt(), 2);
  EXPECT_EQ(usb.get_info().second, md5_hex(tree_to_json(J(R"({"v": 2})"))));
}

TEST_F(UsbStorageTest, SetConfigWritesAnArchiveOnceAndNoTemporaryFile) {
  plug_in();
  ConfigStorageUSB usb(nullptr);
  usb.set_config(J(R"({"v": 3})"));
  EXPECT_FALSE(testutil::exists(file + ".tmp"));
  EXPECT_TRUE(tree_equal(ConfigFileStorage(nullptr, file).get_config(), J(R"({"v": 3})")));
  ::unlink(file.c_str());
  // The comparison is with the in-memory copy, not the drive, so the deleted file does not come
  // back.
  usb.set_config(J(R"({"v": 3.0})"));  // equal to what it holds: nothing written
  EXPECT_FALSE(testutil::exists(file));
}

}  // namespace
}  // namespace sentrel
