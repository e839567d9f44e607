/*
 * Checks the journal through a real message queue and by direct append() calls, under a temporary
 * root that stands in for the file system's top. Each test gets its own root, queue and started
 * journal from the fixture, then reads the file back as parsed JSON. The two planted-file tests
 * prepare the journal's path before the first append, since the journal opens it only then.
 */
#include "host/action_journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "sentrel/events.h"
#include "common/syspaths.h"
#include "tests/support/planted_fifo.h"

namespace host {
namespace {

class ActionJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/journal.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    syspaths::set_root(root_);
    // The journal must be made as a shared_ptr before start(), because its handler takes a weak
    // pointer to it.
    journal_ = std::make_shared<ActionJournal>(queue_);
    journal_->start();
  }
  void TearDown() override {
    // The first test has already called stop() by now, so a repeated stop() must be harmless.
    journal_->stop();
    syspaths::set_root("");
    // Files are removed before their folders, as rmdir takes only empty ones. Calls for files that
    // a test never made just fail unnoticed.
    std::string rm = root_;
    ::unlink((rm + "/tmp/actions.jsonl").c_str());
    ::unlink((rm + "/elsewhere").c_str());
    ::rmdir((rm + "/tmp").c_str());
    ::rmdir(rm.c_str());
  }
  // A missing file gives an empty vector, so a size check also covers the case where nothing was
  // written.
  std::vector<Json::Value> lines() {
    std::ifstream in(root_ + "/tmp/actions.jsonl");
    std::vector<Json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      std::istringstream s(line);
      s >> v;
      out.push_back(v);
    }
    return out;
  }

  std::string root_;
  sentrel::MessageQueue queue_{"actions"};
  // Declared after queue_, so it is destroyed first and its reference to the queue never dangles.
  std::shared_ptr<ActionJournal> journal_;
};

TEST_F(ActionJournalTest, OneLinePerActionInTheOrderTaken) {
  Json::Value values(Json::arrayValue);
  values.append("v");
  Json::Value seq(Json::arrayValue);
  // Builds [[500, 0]]: the inner array is appended empty and then filled through seq[0], because
  // append() stores a copy.
  seq.append(Json::Value(Json::arrayValue));
  seq[0].append(500);
  seq[0].append(0);
  queue_.put(std::make_shared<sentrel::EventSendTrap>(sentrel::Sender(), "h1", "1.2.3", values, true));
  queue_.put(std::make_shared<sentrel::EventSendEmail>("ServiceEmail", "a@b", "subj", "body"));
  queue_.put(std::make_shared<sentrel::EventTest>());  // no action: not journaled
  queue_.put(std::make_shared<sentrel::EventGSM_SendSMS>(sentrel::Sender(), "+100", "hi"));
  queue_.put(std::make_shared<sentrel::EventRelay>("SensorW1relay", 1, "R1"));
  queue_.put(std::make_shared<sentrel::EventRelaySequence>("SensorW1relay", seq, "R1", 0));
  // Six messages are queued but EventTest has no subscription, so five lines are expected, with
  // the SMS at index 2.
  queue_.consume(false);

  auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["action"], "EventSendTrap");
  // A default Sender reports this as its source name.
  EXPECT_EQ(got[0]["sender"], "NoneType");
  EXPECT_EQ(got[0]["recipient"], "h1");
  EXPECT_EQ(got[0]["oid"], "1.2.3");
  EXPECT_EQ(got[0]["values"], values);
  EXPECT_EQ(got[0]["inform"], true);
  EXPECT_TRUE(got[0]["time"].isDouble());
  EXPECT_EQ(got[1]["action"], "EventSendEmail");
  EXPECT_EQ(got[1]["sender"], "ServiceEmail");
  EXPECT_EQ(got[1]["address"], "a@b");
  EXPECT_EQ(got[1]["subject"], "subj");
  EXPECT_EQ(got[1]["text"], "body");
  EXPECT_EQ(got[2]["action"], "EventGSM_SendSMS");
  EXPECT_EQ(got[2]["number"], "+100");
  EXPECT_EQ(got[2]["text"], "hi");
  EXPECT_EQ(got[3]["action"], "EventRelay");
  EXPECT_EQ(got[3]["sender"], "SensorW1relay");
  EXPECT_EQ(got[3]["state"], 1);
  EXPECT_EQ(got[3]["relay"], "R1");
  EXPECT_EQ(got[4]["action"], "EventRelaySequence");
  EXPECT_EQ(got[4]["sequence"], seq);
  EXPECT_EQ(got[4]["final_state"], 0);

  journal_->stop();
  // Were the handler still subscribed, this message would make a sixth line.
  queue_.put(std::make_shared<sentrel::EventGSM_SendSMS>(sentrel::Sender(), "+100", "late"));
  queue_.consume(false);
  EXPECT_EQ(lines().size(), 5u) << "nothing journaled after stop()";
}

TEST_F(ActionJournalTest, FollowsNoLinkPlantedInItsPlace) {
  // The folder is made here because the link must exist before append() would create the folder
  // itself.
  ASSERT_EQ(::mkdir((root_ + "/tmp").c_str(), 0755), 0);
  std::ofstream(root_ + "/elsewhere") << "keep\n";
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (root_ + "/tmp/actions.jsonl").c_str()), 0);
  // Called directly, since the queue's handler discards the result.
  EXPECT_FALSE(journal_->append(sentrel::EventGSM_SendSMS(sentrel::Sender(), "+1", "x")));
  std::ifstream in(root_ + "/elsewhere");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Unchanged content rules out both an append and a truncation through the link.
  EXPECT_EQ(content, "keep\n");
}

// A FIFO planted at the journal's path: the append is refused at once instead of blocking
// the action queue for good, and the journal writes again once the FIFO is gone.
TEST_F(ActionJournalTest, AFifoPlantedInItsPlaceIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkdir((root_ + "/tmp").c_str(), 0755), 0);
  const std::string fifo = root_ + "/tmp/actions.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Starts as true so that the later check passes only if the lambda ran and append() returned
  // false.
  bool appended = true;
  EXPECT_TRUE(testsupport::returns_despite_fifo(fifo, true, [&] {
    appended = journal_->append(sentrel::EventGSM_SendSMS(sentrel::Sender(), "+1", "x"));
  }));
  EXPECT_FALSE(appended);
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  EXPECT_TRUE(journal_->append(sentrel::EventGSM_SendSMS(sentrel::Sender(), "+2", "y")));
  // Only "+2" is there: the refused "+1" line is not kept for a later try.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0]["number"], "+2");
}

}  // namespace
}  // namespace host
