/*
 * Implements the agent interface on net-snmp's C API. The constructor puts its settings in place
 * before init_agent, registrations then attach handlers, and start() runs init_snmp. Requests
 * arrive inside process_step(): a scalar's handler answers from the text in its object, while
 * table requests pass a counting handler before net-snmp's own table helpers. Both paths add to
 * one global counter, which process_step() zeroes before the step and reads after it. Text is cut
 * to the display limit on its way in, so the answering code need not check lengths.
 */
#include "services/agentx/agentx_netsnmp.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace agentx {
namespace {

// The constructor sets this and the destructor leaves it set, so a second agent is refused even
// after the first one has been destroyed.
std::atomic<bool> g_agent_made{false};
// Requests that reached a registered object during the current processing step.
int g_requests = 0;

// net-snmp's `oid` may be wider than 32 bits, so the numbers are converted one by one instead of
// passing the array on as it is.
std::vector<oid> to_netsnmp(const Oid& in) { return std::vector<oid>(in.begin(), in.end()); }

// Adds one per handler call, however many variables are linked into it. The phases of a set have
// modes of their own and are not counted.
void count_request(int mode) {
  if (mode == MODE_GET || mode == MODE_GETNEXT || mode == MODE_GETBULK) ++g_requests;
}

class Scalar : public SnmpScalar {
 public:
  explicit Scalar(const std::string& initial) : value_(display_string(initial)) {}
  void update(const std::string& value) override { value_ = display_string(value); }
  std::string value() const override { return value_; }

  // The scalar helper above hands over GET requests for the instance only.
  static int handler(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    // The pointer that register_scalar() stored in the handler; net-snmp only carries it.
    const Scalar* self = static_cast<const Scalar*>(handler->myvoid);
    count_request(reqinfo->mode);
    for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
      if (reqinfo->mode == MODE_GET) {
        snmp_set_var_typed_value(r->requestvb, ASN_OCTET_STR, self->value_.data(), self->value_.size());
      } else {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
      }
    }
    return SNMP_ERR_NOERROR;
  }

 private:
  // Both writers cut the text first, so the handler can send it whole.
  std::string value_;
};

class Row : public SnmpTableRow {
 public:
  explicit Row(netsnmp_table_row* row) : row_(row) {}
  void set_cell(int column, const std::string& value) override {
    const std::string text = display_string(value);
    netsnmp_set_row_column(row_, static_cast<unsigned int>(column), ASN_OCTET_STR, text.data(), text.size());
  }
  netsnmp_table_row* row() const { return row_; }

 private:
  // Not owned: the row belongs to net-snmp's data set. Table::clear() deletes it and then drops
  // this wrapper.
  netsnmp_table_row* row_;
};

class Table : public SnmpTable {
 public:
  Table(const std::string& name, const Oid& id, int first_column, int last_column) {
    set_ = netsnmp_create_table_data_set(name.c_str());
    if (set_ == nullptr) throw std::runtime_error("cannot make table " + name);
    // Index and columns must be declared before the registration below: it passes no table
    // description, so net-snmp takes the index type and the column range from the data set.
    netsnmp_table_dataset_add_index(set_, ASN_INTEGER);
    // Each column is declared as empty text; the 0 after the type marks it not writable.
    for (int c = first_column; c <= last_column; ++c)
      netsnmp_table_set_add_default_row(set_, static_cast<unsigned int>(c), ASN_OCTET_STR, 0,
                                        const_cast<char*>(""), 0);
    std::vector<oid> o = to_netsnmp(id);
    netsnmp_handler_registration* reg =
        netsnmp_create_handler_registration(name.c_str(), nullptr, o.data(), o.size(), HANDLER_CAN_RONLY);
    if (reg == nullptr || netsnmp_register_table_data_set(reg, set_, nullptr) != SNMPERR_SUCCESS)
      throw std::runtime_error("cannot register table " + name);
    // On top of the table helpers: counts the requests, then passes them on.
    netsnmp_inject_handler(reg, netsnmp_create_handler("qrvRequestCount", &Table::counter));
  }

  // Each round removes the current first row, so the loop ends when the list is empty. The
  // wrappers go last because their pointers now lead nowhere.
  void clear() override {
    while (set_->table->first_row != nullptr)
      netsnmp_table_dataset_remove_and_delete_row(set_, set_->table->first_row);
    rows_.clear();
  }

  SnmpTableRow& add_row(std::int32_t index) override {
    netsnmp_table_row* row = netsnmp_create_table_data_row();
    if (row == nullptr) throw std::bad_alloc();
    // net-snmp keeps ASN_INTEGER values in a C long, so the index is widened and passed with that
    // size.
    const long value = index;
    // The index must be attached before the row is added, because the table files its rows by
    // index.
    netsnmp_table_row_add_index(row, ASN_INTEGER, &value, sizeof value);
    netsnmp_table_dataset_add_row(set_, row);
    rows_.push_back(std::make_unique<Row>(row));
    // The wrapper lives on the heap, so this reference survives later add_row() calls.
    return *rows_.back();
  }

 private:
  static int counter(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    count_request(reqinfo->mode);
    // Without this call the table helpers would not run and the request would get no cell values.
    return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
  }

  netsnmp_table_data_set* set_ = nullptr;
  std::list<std::unique_ptr<Row>> rows_;
};

// "/a/b.mib" gives "/a" and "b.mib" gives "."; "/b.mib" gives "/", where plain substr would return
// the empty text.
std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string display_string(const std::string& text) {
  if (text.size() <= kDisplayStringMax) return text;
  // text[end] is the first byte left out. With 254 ASCII bytes and then a two-byte character,
  // text[255] is a continuation byte, so end drops to 254, where the character starts, and 254
  // bytes remain.
  size_t end = kDisplayStringMax;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

NetSnmpAgent::NetSnmpAgent(const Settings& settings) : settings_(settings) {
  if (g_agent_made.exchange(true)) throw std::logic_error("one net-snmp agent per process");
  // Only the module file: no default module list, no other folder is searched.
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", parent_dir(settings_.mib_file).c_str(), 1);
  setenv("MIBFILES", settings_.mib_file.c_str(), 1);
  snmp_enable_stderrlog();
  // 1 selects the sub-agent role. It has to be set before init_agent, which acts on it.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                        settings_.master_socket.c_str());
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                     settings_.ping_interval);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                        settings_.persistent_dir.c_str());
  if (init_agent(settings_.app_name.c_str()) != 0) throw std::runtime_error("net-snmp init_agent failed");
}

NetSnmpAgent::~NetSnmpAgent() = default;

SnmpScalar& NetSnmpAgent::register_scalar(const std::string& name, const Oid& id,
                                          const std::string& initial) {
  auto scalar = std::make_unique<Scalar>(initial);
  std::vector<oid> o = to_netsnmp(id);
  netsnmp_handler_registration* reg =
      netsnmp_create_handler_registration(name.c_str(), &Scalar::handler, o.data(), o.size(), HANDLER_CAN_RONLY);
  if (reg == nullptr) throw std::runtime_error("cannot register scalar " + name);
  // The handler keeps a raw pointer. It stays valid when the unique_ptr moves into the list below,
  // since that does not move the object itself.
  reg->handler->myvoid = scalar.get();
  if (netsnmp_register_read_only_scalar(reg) != MIB_REGISTERED_OK)
    throw std::runtime_error("cannot register scalar " + name);
  scalars_.push_back(std::move(scalar));
  return *scalars_.back();
}

SnmpTable& NetSnmpAgent::register_table(const std::string& name, const Oid& id, int first_column,
                                        int last_column) {
  // The Table constructor does the registering; if it throws, the list is unchanged.
  tables_.push_back(std::make_unique<Table>(name, id, first_column, last_column));
  return *tables_.back();
}

void NetSnmpAgent::start() { init_snmp(settings_.app_name.c_str()); }

int NetSnmpAgent::process_step() {
  g_requests = 0;
  // The 1 makes the call block. A positive result says only that something was handled, which may
  // be the library's own traffic, so the count replaces it: a step with nothing but a ping returns
  // 0. Timeouts and errors pass through as 0 or less.
  const int rc = agent_check_and_process(1);
  return rc > 0 ? g_requests : rc;
}

}  // namespace agentx
