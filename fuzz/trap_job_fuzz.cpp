// One stored trap job file (the SNMP service's disk queue) through the sender's own reader,
// Sender::read_stored_job(), which start() uses for every file it finds. The reader may
// refuse a file only with std::runtime_error or std::logic_error kinds (the file is then set
// aside as .bad); anything else, jsoncpp's own type errors included, escapes and counts as a
// crash. A job it accepts must give its text, its command line (options end before the
// recipient, which stays one argument) and a stored form (the sender's own file text) that
// reads back to the same job.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "base/logging.h"
#include "host/serviceman.h"
#include "services/snmp/trap_sender.h"

namespace {

struct Rig {
  Rig() {
    fuzzing::temp_root("trap_job");
    // format_values() logs every broken binding; the lines are of no use here.
    host::log::get_logger("snmpsvc").set_level(host::log::CRITICAL + 1);
    services::TrapToolSettings tool;
    tool.program = "/nonexistent/snmptrap";  // never run: send() is not called
    sender = std::make_unique<services::TrapSender>(
        sm, [] { return Json::Value(); }, tool);
  }
  host::ServiceManager sm;
  std::unique_ptr<services::TrapSender> sender;
};

void check_command(services::Trap& trap) {
  std::vector<std::string> cmd;
  try {
    cmd = trap.create_command();
  } catch (const std::invalid_argument&) {
    if (trap.values.isArray()) std::abort();  // only values that are no list are refused
    return;
  }
  size_t dashes = 0;
  while (dashes < cmd.size() && cmd[dashes] != "--") ++dashes;
  if (dashes + 3 >= cmd.size()) std::abort();
  if (cmd[dashes + 1] != trap.recipient || cmd[dashes + 3] != trap.oid) std::abort();
  // The sequence number's binding, then three words for each binding.
  if ((cmd.size() - dashes - 4) % 3 != 0 || cmd[dashes + 4] != services::Trap::COUNTER_OID())
    std::abort();
}

void check(Rig* rig, const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<host::Sendable> job;
  try {
    job = rig->sender->read_stored_job(bytes);
  } catch (const std::runtime_error&) {
    return;
  } catch (const std::logic_error&) {
    return;
  }
  if (!job) std::abort();
  auto* trap = dynamic_cast<services::Trap*>(job.get());
  if (!trap) std::abort();
  (void)trap->text();
  const Json::Value stored = trap->serialize();
  std::unique_ptr<host::Sendable> again;
  try {
    again = rig->sender->read_stored_job(host::Sender::stored_text(*trap));
  } catch (...) {
    std::abort();  // the sender refuses what it stored itself
  }
  if (again->serialize() != stored) std::abort();
  check_command(*trap);
}

}  // namespace

// The sender reads its stored jobs on its own thread, a SmallThread of the default stack.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  fuzzing::on_production_stack(host::SmallThread::kStackBytes, [&] { check(rig, data, size); });
  return 0;
}
