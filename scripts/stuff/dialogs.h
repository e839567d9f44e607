// The console dialog framework of the notification wizard: a free-text prompt, a yes/no
// question, a numbered menu, a number prompt, and the menu entries.
//
// A dialog prints its question, reads one line, decides whether the line answers it, and
// repeats until it has one; show() returns the answer. Two errors carry the operator's wish
// out of any depth of nested dialogs: DialogBack (go back one step, no message) and
// DialogAbort ("Master aborted!", give up the wizard). The interrupt key steps back in
// prompts, yes/no and number questions and aborts in menus; end of input steps back
// everywhere (subclasses may change both through their hooks).
//
// Hooks are virtual so the wizard's dialogs override them, as they override the class
// constants (PROMPT_TEXT, ABORT, BACK, ABORT_TEXT, BACK_TEXT), which are virtual getters.
// Single-threaded: the operator's console thread.
#pragma once

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace alertwizard {

class DialogBack : public std::runtime_error {
 public:
  DialogBack() : std::runtime_error("") {}
};

class DialogAbort : public std::runtime_error {
 public:
  explicit DialogAbort(const std::string& message) : std::runtime_error(message) {}
};

// Fills "{0}", "{1}", ... and named placeholders in `tmpl`; every other character is literal.
std::string format(const std::string& tmpl, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& named = {});

// The dialog loop and the hooks every dialog shares.
class PromptDialog {
 public:
  explicit PromptDialog(std::string text) : text(std::move(text)) {}
  virtual ~PromptDialog() = default;

  virtual std::string PROMPT_TEXT() const { return "> "; }

  // Writes PROMPT_TEXT and reads one trimmed line.
  std::string input();
  // Accepts any non-empty line as the answer (subclasses call it after their own checks).
  virtual void process_input(const std::string& inp);
  virtual void prompt();  // "{text}:"
  // The dialog loop; returns normally when stopped or when a console handler returned.
  void run();
  // The answer of a plain prompt (null only when a handler returned without one).
  Json::Value show() {
    run();
    return ret;
  }
  virtual void on_back();   // throws DialogBack
  virtual void on_abort();  // throws DialogAbort("Master aborted!")
  virtual void on_kb_interrupt() { on_back(); }
  virtual void on_incorrect_input();  // "Error: incorrect input!"
  void stop() { _stop = true; }
  virtual void on_eof() { on_back(); }

  const std::string text;
  bool _stop = false;
  Json::Value ret;
};

class YNDialog : public PromptDialog {
 public:
  explicit YNDialog(std::string text, bool default_ = false)
      : PromptDialog(std::move(text)), default_(default_) {}
  void prompt() override;  // "{text}(y/N)?" or "{text}(Y/n)?"
  void process_input(const std::string& inp) override;
  bool show() {
    run();
    return answer;
  }

  const bool default_;
  bool answer = false;
};

// A menu entry: anything with a text form.
class MenuEntry {
 public:
  virtual ~MenuEntry() = default;
  virtual std::string str() const = 0;
};
using Entry = std::shared_ptr<MenuEntry>;

// A plain text entry (compare functions, OIDs).
class TextEntry : public MenuEntry {
 public:
  explicit TextEntry(std::string text) : text(std::move(text)) {}
  std::string str() const override { return text; }
  const std::string text;
};

// A display name with the value it stands for. `value` is what equality compares against
// (key words, numbers); `object` carries a record the entry stands for (a notification, a
// group), when there is one.
class MenuItem : public MenuEntry {
 public:
  MenuItem(std::string name, Json::Value value, std::shared_ptr<void> object = nullptr)
      : name(std::move(name)), value(std::move(value)), object(std::move(object)) {}
  bool operator==(const Json::Value& v) const;
  std::string str() const override { return name; }

  std::string name;
  Json::Value value;
  std::shared_ptr<void> object;
};

// A sensor: name its display name, value its alias; shown "{alias} - {name}".
class SensorMenuItem : public MenuItem {
 public:
  SensorMenuItem(std::string name, std::string alias) : MenuItem(std::move(name), alias) {}
  std::string str() const override;
  std::string alias() const { return value.asString(); }
  bool is_controller() const { return alias() == "CNT"; }
  bool is_buzzer() const { return alias() == "BUZ"; }
};

class ChooseDialog : public PromptDialog {
 public:
  ChooseDialog(std::string text, std::vector<Entry> choice_list)
      : PromptDialog(std::move(text)), choice_list(std::move(choice_list)) {}

  virtual bool ABORT() const { return true; }
  virtual bool BACK() const { return true; }
  virtual std::string CHOICE_FORMAT() const { return " {index}. {choice}"; }
  virtual std::string ABORT_TEXT() const { return "Abort this Master"; }
  virtual std::string BACK_TEXT() const { return "To previous"; }

  void prompt() override;
  void process_input(const std::string& inp) override;
  virtual void on_choice(size_t index, const Entry& obj);
  virtual void on_else(const std::string& str_) { (void)str_; on_incorrect_input(); }
  virtual void on_invalid_index(size_t index) { (void)index; on_incorrect_input(); }
  void on_kb_interrupt() override { on_abort(); }
  virtual void on_empty() { on_else(""); }

  // The chosen entry (null when none was chosen).
  Entry show() {
    run();
    return chosen;
  }
  template <class T>
  std::shared_ptr<T> show_as() {
    return std::dynamic_pointer_cast<T>(show());
  }

  std::vector<Entry> choice_list;
  Entry chosen;
  size_t chosen_index = 0;
};

class ChooseIndexDialog : public ChooseDialog {
 public:
  using ChooseDialog::ChooseDialog;
  // The zero-based position of the chosen entry.
  size_t show() {
    run();
    return chosen_index;
  }
};

class PromptFloatDialog : public PromptDialog {
 public:
  using PromptDialog::PromptDialog;
  void process_input(const std::string& inp) override;
  double show() {
    run();
    return number;
  }
  double number = 0;
};

// Whether the whole text is a decimal floating-point number as the number prompt takes it
// (sign, digits with an optional point and fraction, exponent; inf, infinity, nan).
bool is_float_text(const std::string& text);

}  // namespace alertwizard
