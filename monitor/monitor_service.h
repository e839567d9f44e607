// MonitorService: how the monitor starts and stops each service it runs, so that every
// service's lifecycle reads the same in the start-up order (monitor.cpp).
//
// start() throws when the service cannot start; stop() stops the service and joins its
// threads, and is safe after a start that failed. Both run on the monitor's main thread.
// ServiceOf<T> adapts a service object whose own methods carry these meanings; a service
// whose full stop has another name gives that method as the second argument (the server
// connection's stop() only asks its client to stop; its shutdown() stops and joins).
#pragma once

#include <memory>
#include <utility>

namespace host {

class MonitorService {
 public:
  virtual ~MonitorService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

template <class T, void (T::*Stop)() = &T::stop>
class ServiceOf : public MonitorService {
 public:
  explicit ServiceOf(std::shared_ptr<T> service) : service_(std::move(service)) {}
  void start() override { service_->start(); }
  void stop() override { ((*service_).*Stop)(); }

 private:
  std::shared_ptr<T> service_;
};

}  // namespace host
