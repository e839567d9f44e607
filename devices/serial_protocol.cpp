/*
 * Carries a request to the device in two layers. send_request() makes the request object and
 * repeats its tries, and the object is expected to call back into send_request_raw(), which does
 * one locked exchange on the port. Failures travel upwards as exceptions: the lower layer repairs
 * the port and rethrows, the upper one logs, pauses and tries again. The port and the error count
 * are touched only under the device lock.
 */
#include "devices/serial_protocol.h"

#include "base/pyvalue.h"

namespace devices {

SerialProtocolBase::SerialProtocolBase(SerialFunc serial_func, std::shared_ptr<std::mutex> lock,
                                       std::string address, bool echo, int retries,
                                       bool log_errors, double read_timeout,
                                       int reopen_serial_errors)
    : logger_(&host::log::get_logger("legacydriver")),
      serial_func_(std::move(serial_func)),
      lock_(std::move(lock)),
      address_(std::move(address)),
      echo_(echo),
      retries_(retries),
      log_errors_(log_errors),
      read_timeout_(read_timeout),
      reopen_serial_errors_(reopen_serial_errors),
      stop_(std::make_shared<StopSignal>()),
      clock_(driver_clock()) {
  // Every exchange and state query dereferences the lock, so a null one is refused here.
  if (!lock_) throw std::invalid_argument("a serial transport needs its device lock");
}

SerialProtocolBase::~SerialProtocolBase() = default;

void SerialProtocolBase::set_stop_signal(std::shared_ptr<StopSignal> stop) {
  // A null signal is ignored, which keeps stop_ valid for the sleeps that dereference it.
  if (stop) stop_ = std::move(stop);
}

int SerialProtocolBase::errors_count() const {
  // Waits for an exchange in flight. The mutex is not recursive, so a read_func must not call
  // this, has_serial() or reopen_serial().
  std::lock_guard<std::mutex> g(*lock_);
  return errors_count_;
}

bool SerialProtocolBase::has_serial() const {
  std::lock_guard<std::mutex> g(*lock_);
  return serial_ != nullptr;
}

void SerialProtocolBase::reopen_serial() {
  std::lock_guard<std::mutex> g(*lock_);
  reopen_serial_locked();
}

// The caller must hold the device lock. The old port is dropped before the new one is opened, so
// after a failure serial_ is null and the next exchange tries the opening again.
void SerialProtocolBase::reopen_serial_locked() {
  logger_->info("reopen_serial");
  if (serial_) {
    try {
      serial_->close();
    } catch (...) {
    }
    serial_.reset();
  }
  SerialPortPtr port = serial_func_();
  if (!port) throw SerialIOError("the port could not be opened");
  serial_ = std::move(port);
}

std::string SerialProtocolBase::send_request_raw(const std::string& data,
                                                 const ReadFunc& read_func) {
  std::lock_guard<std::mutex> g(*lock_);
  logger_->info("request = " + host::py_bytes_repr(data));
  try {
    if (!serial_) reopen_serial_locked();
    serial_->discard_input();
    serial_->write(data);
    if (reply_delay() != 0) clock_->sleep(reply_delay(), *stop_);
    // Reads back as many bytes as were sent and ignores their content. On a line without echo this
    // would swallow the start of the reply.
    if (echo_) serial_->read(data.size());
    std::string reply = read_func ? read_func(*serial_, read_timeout_)
                                  : serial_->read_until_silence(kMaxReplyBytes, read_timeout_);
    logger_->info("reply = " + host::py_bytes_repr(reply));
    return reply;
  } catch (const SerialIOError&) {
    // A failure of this reopening passes on in place of the exchange's.
    reopen_serial_locked();
    // The exchange is not repeated here; the fresh port serves the next try. An opening that
    // failed inside the try block is thus attempted twice in one call.
    throw;
  } catch (...) {
    logger_->log_exception(host::log::WARNING, "send_request_raw");
    // With the default of 10, the 11th failure reopens the port. A successful exchange does not
    // reset the count, so the failures need not be consecutive.
    if (++errors_count_ > reopen_serial_errors_) {
      errors_count_ = 0;
      reopen_serial_locked();
    }
    throw;
  }
}

Json::Value SerialProtocolBase::send_request(const std::string& req_type,
                                             const Json::Value& args) {
  // Made once outside the try block, so the same object serves every try and must stand being sent
  // again.
  std::unique_ptr<Request> request = create_request(req_type, args);
  if (!request) throw DriverBaseException("no request for '" + req_type + "'");
  std::string error_msg;
  // With 3 retries and a 5 second delay there are up to three tries and two pauses. With 0 retries
  // nothing is sent and the final exception carries an empty message.
  for (int try_num = 0; try_num < retries_; ++try_num) {
    if (try_num != 0 && !clock_->sleep(retry_delay(), *stop_)) break;  // stopped
    const int level = log_errors_ ? host::log::ERROR : host::log::WARNING;
    try {
      return request->send_request();
    } catch (const std::exception& e) {
      error_msg = std::string("Exception while sending request: ") + e.what();
      logger_->log_exception(level, error_msg);
    } catch (...) {
      error_msg = "Exception while sending request: unknown failure";
      logger_->log_exception(level, error_msg);
    }
  }
  throw DriverBaseException("Request failed: " + error_msg);
}

}  // namespace devices
