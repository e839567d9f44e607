// The failures of the notification service's building steps.
//
// A bad notification entry makes its building step throw one of these; the service logs
// the failure per entry ("build notification exception") and builds the others. Firing
// paths throw them too (a template that is no text, a group that is no map); there the
// catcher of the step logs them.
#pragma once

#include <stdexcept>
#include <string>

namespace services {

// A bad notification configuration: "unknown condition alias", "unknown RECEIVER alias".
class NotificationException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A required key of an entry is missing; the message is the key in quotes.
class MissingKey : public std::out_of_range {
 public:
  explicit MissingKey(const std::string& key) : std::out_of_range("'" + key + "'") {}
};

// A value of the wrong kind where a list, a map or a text is needed.
class WrongType : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A class of the alias tables built with fewer or more arguments than it takes.
class ArgumentCountError : public std::invalid_argument {
 public:
  ArgumentCountError(const std::string& cls, size_t least, size_t most, size_t given)
      : std::invalid_argument(cls + "() takes " +
                              (least == most ? "exactly " + std::to_string(least)
                                             : "from " + std::to_string(least) + " to " +
                                                   std::to_string(most)) +
                              " arguments (" + std::to_string(given) + " given)") {}
  static void check(const std::string& cls, size_t least, size_t most, size_t given) {
    if (given < least || given > most) throw ArgumentCountError(cls, least, most, given);
  }
};

}  // namespace services
