// Test support for the dialogues: a console of two string streams, installed for the test.
#pragma once

#include <sstream>
#include <string>

#include "scripts/stuff/console.h"

namespace alertwizard::testing {

class ScriptedConsole {
 public:
  explicit ScriptedConsole(const std::string& answers)
      : in(answers), console(std::make_shared<StreamConsole>(in, out)) {
    set_console(console);
  }
  ~ScriptedConsole() { set_console(nullptr); }
  std::string transcript() const { return out.str(); }

  std::istringstream in;
  std::ostringstream out;
  std::shared_ptr<StreamConsole> console;
};

}  // namespace alertwizard::testing
