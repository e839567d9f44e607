/*
 * Writes the error line for an exception that escaped a thread's body, with separate wording when
 * there is no text.
 */
#include "base/small_thread.h"

#include <string>

#include "base/logging.h"

namespace host {

void SmallThread::log_escape(const char* what) {
  log::get_logger("thread").error(what != nullptr ? std::string("thread ended by an error: ") + what
                                                  : std::string("thread ended by an unknown error"));
}

}  // namespace host
