// The contact-groups dialogue: the operator picks a stored group or names a new one, then
// adds one contact to it (validated, with a test SMS or e-mail offered and sent at once) or
// removes one. It changes one Group in memory and stores nothing: show() gives the group
// back and the caller saves it.
//
// Keys: at the groups list "-" is a name and end of input aborts; in the action, way and
// removal menus "-" and end of input go back to the groups list; at a contact prompt the
// interrupt key and end of input go back to the way menu; at the test-message question
// they drop the contact. Single-threaded: the operator's console thread.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scripts/stuff/dialogs.h"
#include "scripts/stuff/groups.h"

namespace alertwizard {

class GroupsDialog : public ChooseDialog {
 public:
  // `groups` are listed by their text form; a chosen one is changed in place.
  GroupsDialog(std::string text, std::vector<std::shared_ptr<alerttool::Group>> groups);
  std::string PROMPT_TEXT() const override;
  bool BACK() const override { return false; }
  void on_choice(size_t index, const Entry& obj) override;
  void on_else(const std::string& str_) override;
  void add_notification_way(alerttool::Group& group);
  void on_eof() override { on_abort(); }

  std::shared_ptr<alerttool::Group> show() {
    run();
    return result;
  }

  std::vector<std::shared_ptr<alerttool::Group>> groups;
  std::shared_ptr<alerttool::Group> result;

 private:
  // Runs the one change on `group`; the dialog ends with it unless the operator went back.
  void change(const std::shared_ptr<alerttool::Group>& group);
};

class NotificationWayDialog : public ChooseDialog {
 public:
  NotificationWayDialog(std::string text, std::vector<Entry> choice_list, std::string group_name)
      : ChooseDialog(std::move(text), std::move(choice_list)), group_name(std::move(group_name)) {}
  void on_choice(size_t index, const Entry& obj) override;

  const std::string group_name;
  std::pair<size_t, std::string> result;
};

class AddContactBase : public PromptDialog {
 public:
  using PromptDialog::PromptDialog;
  virtual bool prompt_test();
  void process_input(const std::string& inp) override;
  virtual void send_test_message(const std::string& to) { (void)to; }
  virtual bool validate(const std::string& inp) { (void)inp; return false; }
};

class AddContactSMS : public AddContactBase {
 public:
  using AddContactBase::AddContactBase;
  void send_test_message(const std::string& to) override;
  bool validate(const std::string& inp) override;

  // The clock of the test SMS's date (local time); tests set it.
  static std::function<std::time_t()> clock;
};

class AddContactEmail : public AddContactBase {
 public:
  using AddContactBase::AddContactBase;
  bool prompt_test() override;
  void send_test_message(const std::string& to) override;
  bool validate(const std::string& inp) override;
};

class AddSNMP : public AddContactBase {
 public:
  using AddContactBase::AddContactBase;
  bool prompt_test() override { return false; }
  bool validate(const std::string& inp) override;
};

// The test SMS text for a moment: "Tarnix test sms " and the date as
// "%a %b %e %T", two blanks, "%Y" (C locale, local time).
std::string test_sms_text(std::time_t when);

}  // namespace alertwizard
