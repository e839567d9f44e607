#include "host/serviceman.h"

#include <algorithm>
#include <exception>

#include "base/logging.h"
#include "host/sensitivity_path_service.h"
#include "sentrel/sensorhub.h"

namespace host {

std::shared_ptr<sentrel::Sensor> ServiceManager::get_sensor_by_alias(
    const std::string& alias) const {
  return sensman->get_sensor_by_alias(alias);
}

void ServiceManager::set_low_memory_mode(bool state) {
  std::lock_guard<std::mutex> lock(services_lock_);
  low_memory_mode_.store(state);
  log::get_logger("serviceman").info(state ? "low-memory mode on" : "low-memory mode off");
  // One service that fails to switch must not keep the others in the old mode: every
  // service is called, then the first failure reaches the caller (who may try again).
  std::exception_ptr first_failure;
  for (SensitivityPathService* service : services_) {
    try {
      service->set_low_memory_mode(state);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

void ServiceManager::add_service(SensitivityPathService* service) {
  std::lock_guard<std::mutex> lock(services_lock_);
  if (std::find(services_.begin(), services_.end(), service) == services_.end())
    services_.push_back(service);
}

void ServiceManager::remove_service(SensitivityPathService* service) {
  std::lock_guard<std::mutex> lock(services_lock_);
  services_.erase(std::remove(services_.begin(), services_.end(), service), services_.end());
}

}  // namespace host
