// HandlerGate: lets an object that subscribed queue handlers be destroyed safely.
//
// A queue's consumer takes its subscriber list once per message, so a handler may still be
// called just after unsubscribe() returned. Each handler captures a shared_ptr to the
// object's gate and runs its body through enter(); the object unsubscribes and then calls
// close(), which waits for bodies still running and turns every later call away. After
// close() the object may go.
//
// Thread-safe. close() must not be called from inside a gated body (it would wait for
// itself).
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace host {

class HandlerGate {
 public:
  // Runs `body` unless the gate is closed.
  template <class F>
  void enter(F&& body) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      ++running_;
    }
    struct Leave {
      HandlerGate* gate;
      ~Leave() {
        std::lock_guard<std::mutex> g(gate->mu_);
        if (--gate->running_ == 0) gate->idle_.notify_all();
      }
    } leave{this};
    std::forward<F>(body)();
  }

  void close() {
    std::unique_lock<std::mutex> l(mu_);
    closed_ = true;
    idle_.wait(l, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace host
