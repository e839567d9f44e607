// What the SNMP sub-agent needs of an SNMP agent library: read-only DisplayString scalars,
// one kind of table (an Integer32 index and DisplayString columns), a start and a
// blocking processing step. NetSnmpAgent (agentx_netsnmp.h) is the real one; tests use an
// in-memory one.
//
// Objects registered through an AgentLibrary belong to it for its whole life; references
// it hands out stay valid until it is destroyed (a table's rows until its next clear()).
// One thread (the sub-agent's main thread) uses the library and everything it made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agentx {

// A numeric object identifier.
using Oid = std::vector<std::uint32_t>;

// "1.3.6.1" (a leading dot allowed) to its numbers; std::invalid_argument for anything else.
Oid parse_oid(const std::string& dotted);
std::string oid_text(const Oid& oid);

// A registered read-only DisplayString scalar.
class SnmpScalar {
 public:
  virtual ~SnmpScalar() = default;
  virtual void update(const std::string& value) = 0;
  virtual std::string value() const = 0;
};

class SnmpTableRow {
 public:
  virtual ~SnmpTableRow() = default;
  virtual void set_cell(int column, const std::string& value) = 0;
};

// A registered table indexed by one Integer32, with read-only DisplayString columns.
class SnmpTable {
 public:
  virtual ~SnmpTable() = default;
  // Removes every row; rows handed out before are gone.
  virtual void clear() = 0;
  // Adds a row whose cells all hold the empty text.
  virtual SnmpTableRow& add_row(std::int32_t index) = 0;
};

class AgentLibrary {
 public:
  virtual ~AgentLibrary() = default;
  // `name` is the object's name for the library's own messages. Throws when the library
  // refuses the registration.
  virtual SnmpScalar& register_scalar(const std::string& name, const Oid& oid,
                                      const std::string& initial) = 0;
  virtual SnmpTable& register_table(const std::string& name, const Oid& oid, int first_column,
                                    int last_column) = 0;
  // Connects to the master agent with everything registered so far.
  virtual void start() = 0;
  // Waits until requests arrive (or the library's own timers fire), handles them and
  // returns how many requests for the registered objects it handled: 0 or less when none.
  virtual int process_step() = 0;
};

}  // namespace agentx
