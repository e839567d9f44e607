// WizardState: the current step of a wizard dialogue and the path that led to it, so the
// operator's "back" steps back exactly one recorded move. Steps are small whole numbers.
#pragma once

#include <vector>

namespace alertwizard {

class WizardState {
 public:
  explicit WizardState(int init_state) : state(init_state), history{init_state} {}

  // Records the move unless `save_in_history` is false, then makes it.
  void set_state(int next_state, bool save_in_history = true) {
    if (save_in_history) history.push_back(next_state);
    state = next_state;
  }
  bool operator==(int s) const { return state == s; }
  // Steps back over one recorded move; throws DialogBack when there is none before the
  // current step (the last element is then already gone).
  void back();

  int state;
  std::vector<int> history;
};

}  // namespace alertwizard
