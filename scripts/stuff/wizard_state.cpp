/*
 * Steps a dialogue back by dropping the current recorded step and returning to the one before it.
 */
#include "scripts/stuff/wizard_state.h"

#include "scripts/stuff/dialogs.h"

namespace alertwizard {

void WizardState::back() {
  if (history.empty()) throw DialogBack();
  history.pop_back();
  if (history.empty()) throw DialogBack();
  state = history.back();
}

}  // namespace alertwizard
