#include "sensors/OneWire/ow_tools.h"

#include <gtest/gtest.h>

#include <chrono>

namespace onewire {
namespace {

using namespace std::chrono_literals;

TEST(RunTool, CollectsOutputArgvStyle) {
  set_server_address("");
  // Each argument stays one argument: no shell splits or expands it.
  ToolResult r = run_tool("/bin/echo", {"a b", "$HOME", ";true"}, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "-- a b $HOME ;true\n");  // echo takes no options: it prints the "--"
}

TEST(RunTool, ServerAddressGoesFirst) {
  set_server_address("127.0.0.1:1");
  ToolResult r = run_tool("/bin/echo", {"/28.A"}, 5s);
  EXPECT_EQ(r.out, "-s 127.0.0.1:1 -- /28.A\n");
  set_server_address("");
}

TEST(RunTool, MissingProgramWritesNothing) {
  ToolResult r = run_tool("/nonexistent/owread", {"/x"}, 5s);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.out.empty());
}

TEST(RunTool, HungToolIsKilledAtTheLimit) {
  auto t0 = std::chrono::steady_clock::now();
  ToolResult r = run_tool("/bin/sleep", {"30"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace onewire
