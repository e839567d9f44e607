/*
 * Runs console questions as a loop: run() prompts, reads a line and hands it to process_input()
 * until an answer is accepted. Each dialog kind supplies its own prompt and parsing; it accepts by
 * storing the result and calling stop(), and a return without stop() asks again. Going back and
 * aborting leave the loop as exceptions, while an interrupt or end of input is caught in run() and
 * passed to a hook.
 */
#include "scripts/stuff/dialogs.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "scripts/stuff/console.h"
#include "base/pyvalue.h"
#include "scripts/stuff/shown.h"

namespace alertwizard {

// Fills placeholders in a single pass. Inserted text is not scanned again, so a sensor name
// containing "{0}" is shown literally. A placeholder without a matching argument stays in the
// output as written.
std::string format(const std::string& tmpl, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& named) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i + 1);
      if (close != std::string::npos) {
        const std::string key = tmpl.substr(i + 1, close - i - 1);
        bool done = false;
        // At most three digits are read as an index, which keeps stoul() in range. An index beyond
        // args can still match a name below.
        if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos &&
            key.size() < 4) {
          const size_t idx = std::stoul(key);
          if (idx < args.size()) {
            out += args[idx];
            done = true;
          }
        }
        for (const auto& kv : named)
          if (!done && kv.first == key) {
            out += kv.second;
            done = true;
          }
        if (done) {
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

std::string PromptDialog::input() {
  Console& c = console();
  c.write(PROMPT_TEXT());
  return c.read_line();
}

void PromptDialog::process_input(const std::string& inp) {
  if (inp.empty()) return;
  stop();
  ret = inp;
}

void PromptDialog::prompt() { console().print(format("{0}:", {text})); }

void PromptDialog::run() {
  Console& c = console();
  try {
    while (!_stop) {
      prompt();
      // Printing does not throw for an interrupt, so the flag is looked at here before waiting for
      // input, and again after the answer has been processed.
      c.check_interrupt();
      const std::string line = input();
      process_input(line);
      c.check_interrupt();
    }
  } catch (const KeyboardInterrupt&) {
    // This dialog handles it: no dialog further out sees it.
    c.clear_interrupt();
    // The flag is already cleared, so it does not linger even if this hook throws. If the hook
    // returns, run() ends without asking again.
    on_kb_interrupt();
  } catch (const EndOfInput&) {
    on_eof();
  }
}

// Nothing in run() catches this; it reaches the code that showed the dialog, and the condition
// dialogue then returns to an earlier step.
void PromptDialog::on_back() { throw DialogBack(); }

void PromptDialog::on_abort() { throw DialogAbort("Master aborted!"); }

void PromptDialog::on_incorrect_input() { console().print("Error: incorrect input!"); }

// The capital letter marks what an empty line means: "(Y/n)" when the default is yes, "(y/N)" when
// it is no.
void YNDialog::prompt() {
  console().print(format("{text}({y}/{n})?", {}, {{"text", text},
                                                  {"y", default_ ? "Y" : "y"},
                                                  {"n", default_ ? "n" : "N"}}));
}

void YNDialog::process_input(const std::string& inp) {
  std::string low;
  for (char ch : inp) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (low.empty()) {
    answer = default_;
  } else if (low == "y" || low == "yes") {
    answer = true;
  } else if (low == "n" || low == "no") {
    answer = false;
  } else {
    return;  // asked again, without a message
  }
  ret = answer;
  stop();
}

bool MenuItem::operator==(const Json::Value& v) const { return host::py_equal(value, v); }

std::string SensorMenuItem::str() const {
  return format("{0} - {1}", {alerttool::shown(alias()), alerttool::shown(name)});
}

// Entries are numbered from 1 because 0 is the abort entry; process_input() relies on the same
// numbering.
void ChooseDialog::prompt() {
  Console& c = console();
  c.print(format("{0}:", {text}));
  for (size_t i = 0; i < choice_list.size(); ++i)
    c.print(format(CHOICE_FORMAT(), {},
                   {{"index", std::to_string(i + 1)}, {"choice", alerttool::shown(choice_list[i]->str())}}));
  if (ABORT()) c.print(format(CHOICE_FORMAT(), {}, {{"index", "0"}, {"choice", ABORT_TEXT()}}));
  if (BACK()) c.print(format(CHOICE_FORMAT(), {}, {{"index", "-"}, {"choice", BACK_TEXT()}}));
}

void ChooseDialog::process_input(const std::string& inp) {
  if (inp.empty()) {
    on_empty();
    return;
  }
  if (inp.find_first_not_of("0123456789") == std::string::npos) {
    // Compared as digit strings: no overflow however long the line.
    const size_t first = inp.find_first_not_of('0');
    // Leading zeros are dropped, so "007" selects entry 7, while "0" and "000" both become empty
    // and mean abort.
    const std::string digits = first == std::string::npos ? "" : inp.substr(first);
    if (digits.empty()) {
      if (ABORT()) on_abort();
      return;  // 0 without an abort entry: the menu again
    }
    const std::string count = std::to_string(choice_list.size());
    // Without leading zeros a shorter string is the smaller number, and strings of equal length
    // compare like numbers. With 12 entries, "9" passes by length and "12" by comparison; "13" and
    // "100" fail.
    const bool within = digits.size() < count.size() ||
                        (digits.size() == count.size() && digits <= count);
    if (within) {
      const size_t n = std::stoul(digits);
      on_choice(n - 1, choice_list[n - 1]);
    } else {
      // Up to 18 digits fit in 64 bits and are passed as a zero-based index; anything longer is
      // reported as the largest index instead of being converted.
      on_invalid_index(digits.size() < 19 ? std::stoull(digits) - 1
                                          : std::numeric_limits<size_t>::max());
    }
    return;
  }
  if (inp == "-" && BACK()) {
    on_back();
    return;
  }
  on_else(inp);
}

void ChooseDialog::on_choice(size_t index, const Entry& obj) {
  stop();
  chosen_index = index;
  chosen = obj;
}

// Checks the whole text, because strtod() would accept a numeric start such as "12abc" and also
// hexadecimal. "5.", ".5" and "-1e3" pass, as do inf, infinity and nan in any case; "", "." and
// "1e" do not.
bool is_float_text(const std::string& t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string word;
  for (size_t k = i; k < t.size(); ++k)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  size_t before = 0, after = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++before;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++after;
  }
  // At least one digit is needed on either side of the point, which rules out a lone sign or
  // point.
  if (before + after == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

// The text is tested first because strtod() returns 0 for text it cannot read, which would look
// like a real answer. A well-formed but huge number such as "1e999" passes the test and becomes
// infinity.
void PromptFloatDialog::process_input(const std::string& inp) {
  if (!is_float_text(inp)) {
    on_incorrect_input();
    return;
  }
  number = std::strtod(inp.c_str(), nullptr);
  ret = number;
  stop();
}

}  // namespace alertwizard
