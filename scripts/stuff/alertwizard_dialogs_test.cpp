/*
 * Drives the console dialogs with scripted input and checks both the result and the exact text
 * printed. A ScriptedConsole is declared before the dialogs that read from it, feeds them its
 * lines in order and keeps a transcript. A dialog ends by returning a value or by throwing
 * DialogAbort or DialogBack; running out of input raises DialogBack, which stops a dialog that
 * keeps asking. Menu items, the back history and placeholder formatting are tested without a
 * console.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "scripts/stuff/testing/alertwizard_test_util.h"
#include "scripts/stuff/dialogs.h"
#include "scripts/stuff/wizard_state.h"

namespace alertwizard {
namespace {

using testing::ScriptedConsole;

std::vector<Entry> two() {
  return {std::make_shared<TextEntry>("first"), std::make_shared<TextEntry>("second")};
}

// What a two-entry menu makes of one line (followed by end of input).
std::string menu_outcome(const std::string& line) {
  // Declared outside the try block so that the handler can still read its transcript.
  ScriptedConsole c(line + "\n");
  ChooseDialog d("Pick", two());
  try {
    Entry e = d.show();
    return "chose " + e->str();
  } catch (const DialogAbort& e) {
    return std::string("abort ") + e.what();
  } catch (const DialogBack&) {
    // End of input after an answer that did not stop the dialog: count the errors.
    const std::string t = c.transcript();
    // The count tells two exits apart: "-" steps back at once with 0 errors, while a refused line
    // prints one error and steps back when the input ends.
    size_t n = 0;
    for (size_t p = t.find("Error: incorrect input!"); p != std::string::npos;
         p = t.find("Error: incorrect input!", p + 1))
      ++n;
    return "back after " + std::to_string(n) + " error(s)";
  }
}

TEST(ChooseDialog, PrintsTheMenuAndDecodesTheSelection) {
  ScriptedConsole c("2\n");
  ChooseDialog d("Pick", two());
  EXPECT_EQ(d.show()->str(), "second");
  EXPECT_EQ(c.transcript(), "Pick:\n 1. first\n 2. second\n 0. Abort this Master\n -. To previous\n> ");

  struct Case {
    const char* line;
    const char* outcome;
  };
  // Leading zeros are dropped, so "00" aborts like "0", and 26 nines are out of range instead of
  // wrapping round to a valid entry. A sign or decimal point is an error even where the value
  // would be 1.
  for (const Case& k : std::vector<Case>{
           {"1", "chose first"},
           {"02", "chose second"},
           {"0000000000000000000000002", "chose second"},
           {"3", "back after 1 error(s)"},
           {"99999999999999999999999999", "back after 1 error(s)"},
           {"0", "abort Master aborted!"},
           {"00", "abort Master aborted!"},
           {"-1", "back after 1 error(s)"},
           {"+1", "back after 1 error(s)"},
           {"1.0", "back after 1 error(s)"},
           {"one", "back after 1 error(s)"},
           {"", "back after 1 error(s)"},
           {"-", "back after 0 error(s)"},
       })
    EXPECT_EQ(menu_outcome(k.line), k.outcome) << "line '" << k.line << "'";
}

TEST(ChooseDialog, WithoutAbortOrBackEntries) {
  // Turning both hooks off removes the "0" and "-" lines from the menu along with their effect.
  struct NoBack : ChooseDialog {
    using ChooseDialog::ChooseDialog;
    bool BACK() const override { return false; }
    bool ABORT() const override { return false; }
    std::string seen;
    void on_else(const std::string& s) override { seen += "[" + s + "]"; }
  };
  ScriptedConsole c("-\n0\n1\n");
  NoBack d("Pick", two());
  EXPECT_EQ(d.show()->str(), "first");
  EXPECT_EQ(d.seen, "[-]");  // "-" is free text; 0 is ignored without a message
  EXPECT_EQ(c.transcript(), "Pick:\n 1. first\n 2. second\n> Pick:\n 1. first\n 2. second\n> "
                            "Pick:\n 1. first\n 2. second\n> ");
}

TEST(ChooseDialog, EmptyListRefusesEveryNumber) {
  // With no entries, 1 is out of range; the 0 on the second line is what ends the dialog.
  ScriptedConsole c("1\n0\n");
  ChooseDialog d("Nothing", {});
  EXPECT_THROW(d.show(), DialogAbort);
  EXPECT_NE(c.transcript().find("Error: incorrect input!"), std::string::npos);
}

TEST(ChooseIndexDialog, GivesTheZeroBasedPosition) {
  ScriptedConsole c("1\n");
  EXPECT_EQ(ChooseIndexDialog("Pick", two()).show(), 0u);
}

TEST(PromptDialog, AsksAgainSilentlyAndTrims) {
  // The empty and the blank line each cause a new prompt without an error text, so three reads
  // print three prompts.
  ScriptedConsole c("\n   \n  word  \n");
  EXPECT_EQ(PromptDialog("Name").show().asString(), "word");
  EXPECT_EQ(c.transcript(), "Name:\n> Name:\n> Name:\n> ");
}

TEST(YNDialog, AnswersAndDefaults) {
  struct Case {
    bool default_;
    const char* lines;
    const char* outcome;  // "yes", "no", "back"
    size_t asked;
  };
  // An empty line takes the default, and case and outer blanks are ignored. "ye" is neither
  // answer, so the question is repeated; if the input then ends, the result is DialogBack and not
  // the default.
  for (const Case& k : std::vector<Case>{{false, "\n", "no", 1},
                                         {true, "\n", "yes", 1},
                                         {false, "YES\n", "yes", 1},
                                         {false, "  y  \n", "yes", 1},
                                         {true, "No\n", "no", 1},
                                         {false, "ye\nn\n", "no", 2},
                                         {false, "ye\n", "back", 2}}) {
    ScriptedConsole c(k.lines);
    YNDialog d("Go on", k.default_);
    std::string got;
    try {
      got = d.show() ? "yes" : "no";
    } catch (const DialogBack&) {
      got = "back";
    }
    EXPECT_EQ(got, k.outcome) << k.lines;
    const std::string q = k.default_ ? "Go on(Y/n)?\n> " : "Go on(y/N)?\n> ";
    std::string expected;
    for (size_t i = 0; i < k.asked; ++i) expected += q;
    EXPECT_EQ(c.transcript(), expected) << k.lines;
  }
}

TEST(PromptFloatDialog, AcceptsTheDecimalGrammarOnly) {
  for (const char* good : {"0", "-0.5", "1e3", "12.5", "+.5", "5.", "1E-2", "inf", "-Infinity", "NaN"})
    EXPECT_TRUE(is_float_text(good)) << good;
  // strtod would accept "0x10" and "nan(1)", so it cannot stand in for this check on its own.
  for (const char* bad : {"", "abc", "1,5", ".", "e3", "1e", "0x10", "nan(1)", "1 2", "--1", "infinit"})
    EXPECT_FALSE(is_float_text(bad)) << bad;
  // Unlike in PromptDialog, an empty line counts as an error here.
  ScriptedConsole c("abc\n\n 1e3 \n");
  EXPECT_EQ(PromptFloatDialog("Value").show(), 1000.0);
  EXPECT_EQ(c.transcript(),
            "Value:\n> Error: incorrect input!\nValue:\n> Error: incorrect input!\nValue:\n> ");
}

TEST(Console, InterruptStepsBackInPromptsAndAbortsInMenus) {
  {
    ScriptedConsole c("x\n");
    // Reads are counted from 1, so the first one is interrupted.
    c.console->interrupt_on_read(1);
    EXPECT_THROW(PromptDialog("Name").show(), DialogBack);
  }
  {
    ScriptedConsole c("1\n");
    c.console->interrupt_on_read(1);
    try {
      ChooseDialog("Pick", two()).show();
      ADD_FAILURE();
    } catch (const DialogAbort& e) {
      EXPECT_STREQ(e.what(), "Master aborted!");
    }
    // Handled: no dialog further out sees it.
    ChooseDialog again("Pick", two());
    // The interrupted read took nothing from the script, so the line "1" is still there for this
    // menu.
    EXPECT_EQ(again.show()->str(), "first");
  }
  {
    ScriptedConsole c("");
    // Unlike an interrupt, the end of input steps back from a menu instead of aborting.
    EXPECT_THROW(ChooseDialog("Pick", two()).show(), DialogBack);  // end of input
  }
}

TEST(Console, LastLineWithoutLineBreakCounts) {
  ScriptedConsole c("first\nlast");
  EXPECT_EQ(PromptDialog("A").show().asString(), "first");
  EXPECT_EQ(PromptDialog("B").show().asString(), "last");
  EXPECT_THROW(PromptDialog("C").show(), DialogBack);
}

TEST(MenuItem, EqualsTheValueItStandsFor) {
  // Comparison goes by the second argument, not the text shown, so a label can be reworded without
  // breaking such checks.
  MenuItem item("save changes", "save");
  EXPECT_EQ(item.str(), "save changes");
  EXPECT_TRUE(item == "save");
  EXPECT_FALSE(item == "save changes");
  // The constructor takes the name first, but the text starts with the alias.
  SensorMenuItem buz("Buzzer", "BUZ"), cnt("Controller", "CNT"), t1("Hall", "T1");
  EXPECT_EQ(buz.str(), "BUZ - Buzzer");
  EXPECT_TRUE(buz.is_buzzer());
  EXPECT_FALSE(buz.is_controller());
  EXPECT_TRUE(cnt.is_controller());
  EXPECT_FALSE(cnt.is_buzzer());
  EXPECT_FALSE(t1.is_buzzer() || t1.is_controller());
}

TEST(WizardState, BackHistory) {
  WizardState fresh(0);
  EXPECT_THROW(fresh.back(), DialogBack);
  EXPECT_TRUE(fresh.history.empty());
  WizardState s(0);
  s.set_state(2);
  s.set_state(3);
  EXPECT_TRUE(s == 3);
  EXPECT_FALSE(s == 2);
  // Passing false enters state 5 without recording it. The history still ends in 3, and back()
  // drops that 3 and lands on 2.
  s.set_state(5, false);
  EXPECT_EQ(s.history, (std::vector<int>{0, 2, 3}));
  s.back();
  EXPECT_EQ(s.state, 2);
  s.back();
  EXPECT_EQ(s.state, 0);
  EXPECT_THROW(s.back(), DialogBack);
}

TEST(Format, PlaceholdersAndLiterals) {
  EXPECT_EQ(format("{0} - {1}", {"A", "b"}), "A - b");
  EXPECT_EQ(format("{text}({y}/{n})?", {}, {{"text", "Q"}, {"y", "y"}, {"n", "N"}}), "Q(y/N)?");
  // A name or index without a value stays in the text as written.
  EXPECT_EQ(format("{unknown} {5}", {"x"}), "{unknown} {5}");
}

}  // namespace
}  // namespace alertwizard

namespace alertwizard {
namespace {

// Menu entries come from the configuration (groups, sensors, OIDs): they are shown with
// their control characters escaped, one line each, and the chosen entry is left as it is.
TEST(ChooseDialog, ShowsEntriesWithTheirControlCharactersEscaped) {
  ScriptedConsole c("1\n");
  // Printed raw, the line break in the first entry would start a line that looks like a menu entry
  // 9.
  std::vector<Entry> entries = {std::make_shared<TextEntry>("1.3.6\n 9. fake"),
                                std::make_shared<SensorMenuItem>("Door\x1b[31m", "D\r1"),
                                std::make_shared<MenuItem>("Evil\r\nBcc: x@y", Json::Value(1))};
  ChooseDialog d("Pick", entries);
  EXPECT_EQ(d.show()->str(), "1.3.6\n 9. fake");
  EXPECT_EQ(c.transcript(),
            "Pick:\n 1. 1.3.6\\n 9. fake\n 2. D\\r1 - Door\\x1b[31m\n 3. Evil\\r\\nBcc: x@y\n"
            " 0. Abort this Master\n -. To previous\n> ");
}

}  // namespace
}  // namespace alertwizard
