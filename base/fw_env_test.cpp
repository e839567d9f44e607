/*
 * Runs fw_printenv against a shell script that takes the tool's place under a temporary root. The
 * fixture sets the root and CTL_SUDO, both of which hold for the whole process, and undoes them
 * after each test. A test writes the script with stub before the call, and args reads back what
 * the script was given.
 */
#include "base/fw_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/syspaths.h"

namespace {

// A stand-in for the boot-loader tool under a temporary root: prints `output` and exits
// with `status`, and records its arguments.
class FwPrintenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ctl-fwenv-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/usr/sbin");
    syspaths::set_root(root_);
    setenv("CTL_SUDO", "", 1);
  }
  void TearDown() override {
    unsetenv("CTL_SUDO");
    syspaths::set_root("");
    std::filesystem::remove_all(root_);
  }
  // `output` is put between single quotes in the script, so it must not contain one; printed
  // through %s, its percent signs and backslashes stay as they are. Each run overwrites the args
  // file, which therefore tells of the last call.
  void stub(const std::string& output, int status) {
    const std::string path = root_ + "/usr/sbin/fw_printenv";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << root_ << "/args\nprintf '%s' '" << output
                        << "'\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string args() {
    std::ifstream in(root_ + "/args");
    std::string s;
    std::getline(in, s);
    return s;
  }
  std::string root_;
};

TEST_F(FwPrintenvTest, ValueAfterTheNamePrefixWithoutTheLineFeed) {
  struct Case {
    const char* output;
    const char* value;
  } cases[] = {
      {"cid=A1B2\n", "A1B2"},
      {"cid=\n", ""},
      {"cid= spaced value \n", " spaced value "},
      {"cid=a=b\n", "a=b"},
      {"cid=no line feed", "no line feed"},
  };
  for (const Case& c : cases) {
    stub(c.output, 0);
    EXPECT_EQ(host::fw_printenv("cid"), c.value) << c.output;
  }
  // The variable's name is the tool's one argument.
  EXPECT_EQ(args(), "cid");
}

TEST_F(FwPrintenvTest, FailsWithTheToolsOutput) {
  struct Case {
    const char* output;
    int status;
  } cases[] = {
      {"## Error: \"cid\" not defined\n", 1},
      {"cid=A1B2\n", 1},          // a value, but the tool failed
      {"cidx=A1B2\n", 0},         // another variable's name
      {"active=2\n", 0},
      {"", 0},
  };
  // what() must equal the output with its line feed kept. "cidx=A1B2" fails although the status is
  // 0, because its first four characters are "cidx" and not "cid=".
  for (const Case& c : cases) {
    stub(c.output, c.status);
    try {
      host::fw_printenv("cid");
      ADD_FAILURE() << "no failure for " << c.output;
    } catch (const host::FwEnvError& e) {
      EXPECT_EQ(std::string(e.what()), c.output);
    }
  }
}

// No stub is written here, so nothing exists at the tool's path under root_.
TEST_F(FwPrintenvTest, MissingToolFailsWithTheSystemText) {
  try {
    host::fw_printenv("cid");
    ADD_FAILURE() << "no failure";
  } catch (const host::FwEnvError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST_F(FwPrintenvTest, RunsBehindThePrivilegePrefix) {
  // A prefix program that marks the call and runs the rest of its arguments.
  const std::string sudo = root_ + "/fake-sudo";
  // exec replaces the prefix's shell with the tool, so the tool's output and status reach the
  // caller unchanged. The marker goes to a file to stay out of that output.
  std::ofstream(sudo) << "#!/bin/sh\nprintf 'sudo:' > " << root_ << "/sudo-called\nexec \"$@\"\n";
  chmod(sudo.c_str(), 0755);
  setenv("CTL_SUDO", sudo.c_str(), 1);
  stub("active=2\n", 0);
  EXPECT_EQ(host::fw_printenv("active"), "2");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/sudo-called"));
}

}  // namespace
