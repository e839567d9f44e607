// RelayTaker: the host's stand-in for the relay service. It takes EventRelay and
// EventRelaySequence of any sender ("\w+") off the action queue, finds the 1-Wire relay
// (SensorW1relay) by the action's alias through the sensor manager, and switches it with
// set_output(): EventRelay sets the final state at once; EventRelaySequence plays each
// (on ms, off ms) pair and then sets the final state, on one small thread per relay. A
// newer action for the same relay replaces a sequence still running; negative durations
// count as 0; a state other than 0 is on. An alias that names no relay is logged and the
// action dropped; a failed write is logged and the sequence goes on.
//
// Ownership: made with std::make_shared; the queue handler holds it weakly. start() and
// stop() on the host's thread (stop() ends every sequence at once and joins it); the
// handler runs on the action queue's consumer. The sensor manager must outlive stop().
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sentrel/message.h"
#include "sentrel/msgqueue.h"
#include "base/small_thread.h"

namespace sentrel {
class SensorHub;
}

namespace host {

class RelayTaker : public std::enable_shared_from_this<RelayTaker> {
 public:
  RelayTaker(sentrel::MessageQueue& queue_action, sentrel::SensorHub& hub);
  ~RelayTaker();
  void start();
  void stop();
  // Carries one relay action out (the queue handler's body).
  void take(const sentrel::Message& action);

 private:
  // One running sequence; `cancel` ends its waits at once.
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool cancel = false;
    SmallThread thread;
    // Ends the waits at once and joins the thread.
    void end() {
      {
        std::lock_guard<std::mutex> l(mu);
        cancel = true;
      }
      cv.notify_all();
      thread.join();
    }
  };
  void cancel_job(const std::string& alias);
  void switch_relay(const std::string& alias, bool on);
  sentrel::Handler handler();

  sentrel::MessageQueue& queue_;
  sentrel::SensorHub& hub_;
  std::mutex jobs_mu_;  // guards jobs_; never held while a job is joined
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  bool stopped_ = false;  // guarded by jobs_mu_
};

}  // namespace host
