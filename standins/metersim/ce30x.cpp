// CE303 / CE304 electricity meters ("ce30x"): the readout protocol of ASCII frames.
//
// Requests on the line:
//   identification  "/?" ADDR "!" CR LF
//   command         "/?" ADDR "!" SOH TYPE STX WORD "(" ARG ")" ETX BCC
//   group (CE303)   the command "GROUP" whose ARG lists commands: "4001()4003(F)"
// Replies:
//   identification  "/" MESSAGE CR LF
//   command         STX DATA ETX BCC, DATA one line "WORD(value)" CR LF per value
//   group           STX DATA ETX BCC, DATA the runs "WORD(v1)(v2)..." of the commands asked
// BCC is the sum of the bytes after SOH (request) or STX (reply) up to and including ETX,
// modulo 128.
//
// The meters answer from a JSON file (--data), read again for every request, so a test
// changes them between polls:
//   {"echo": false,                       the line returns every request first
//    "log": "/path/requests.log",         one line of hex per request received
//    "meters": {"1": {                    by address text; "" answers the empty address,
//                                         which otherwise goes to the first meter listed
//        "id": "EKT5CE303",               the identification message
//        "commands": {"VOLTA": ["230.1", "229.8"], "4003(F)": "raw data block", ...},
//        "groups": {"4001": ["230.1", "229.8", "231.0"], "4003(F)": ["1.5"], ...},
//        "faults": {"VOLTA": "checksum", "ID": "silence", "GROUP": "nak"}}}}
// A command is looked up as "WORD(ARG)", then as "WORD"; an unknown one is answered with
// an error value "WORD(ERR1)". Faults by command word ("ID" for the identification,
// "GROUP" for group requests): silence, nak (a NAK alone), checksum (wrong BCC), short
// (the first half of the answer), chatter (STX and 5000 bytes with no ETX).
//
// Every request reaches the one responder of the line (AddressOf gives 0: start metersim
// with --addr 0); the file decides which addresses answer.
#include <json/reader.h>
#include <json/value.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "standins/metersim/sim_make.h"

namespace metersim {

namespace {

const uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, NAK = 0x15;

uint8_t Bcc(const std::string& data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  return static_cast<uint8_t>(sum & 0x7F);
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The parts of a request.
struct Parsed {
  bool id = false;
  std::string address, type, word, arg;
};

bool Parse(const Bytes& r, Parsed* out) {
  const std::string s(r.begin(), r.end());
  if (s.size() < 5 || s[0] != '/' || s[1] != '?') return false;
  const size_t bang = s.find('!', 2);
  if (bang == std::string::npos) return false;
  out->address = s.substr(2, bang - 2);
  if (s.compare(bang + 1, 2, "\r\n") == 0) {
    out->id = true;
    return true;
  }
  const size_t stx = s.find(static_cast<char>(STX), bang);
  const size_t open = s.find('(', stx);
  // The frame ends in ETX and its check character (which may itself be 0x03).
  const size_t etx = s.size() - 2;
  if (s[bang + 1] != SOH || stx == std::string::npos || open == std::string::npos || etx < open ||
      s[etx] != ETX || s[etx - 1] != ')')
    return false;
  out->type = s.substr(bang + 2, stx - bang - 2);
  out->word = s.substr(stx + 1, open - stx - 1);
  out->arg = s.substr(open + 1, etx - 1 - open - 1);
  return true;
}

Json::Value ReadData(const std::string& path) {
  Json::Value v;
  std::ifstream in(path);
  if (!in || !Json::Reader().parse(in, v) || !v.isObject()) {
    fprintf(stderr, "metersim: cannot read the meter file %s\n", path.c_str());
    return Json::Value(Json::objectValue);
  }
  return v;
}

std::string Frame(const std::string& data) {
  const std::string checked = data + static_cast<char>(ETX);
  return static_cast<char>(STX) + checked + static_cast<char>(Bcc(checked));
}

const Json::Value* Lookup(const Json::Value& table, const std::string& word, const std::string& arg) {
  if (!table.isObject()) return nullptr;
  const std::string full = word + "(" + arg + ")";
  if (table.isMember(full)) return &table[full];
  if (table.isMember(word)) return &table[word];
  return nullptr;
}

std::string Values(const Json::Value& values, const std::string& word, bool lines) {
  std::string out;
  for (const Json::Value& v : values) {
    if (lines) out += word;
    out += "(" + v.asString() + ")";
    if (lines) out += "\r\n";
  }
  return out;
}

class Ce30xMeter : public Meter {
 public:
  explicit Ce30xMeter(std::string data) : m_data(std::move(data)) {}

  Bytes Answer(const Bytes& request) override {
    std::lock_guard<std::mutex> g(m_mu);
    const Json::Value file = ReadData(m_data);
    Log(file, request);
    std::string out;
    if (file["echo"].asBool()) out.assign(request.begin(), request.end());
    Parsed p;
    if (!Parse(request, &p)) return ToBytes(out);
    const Json::Value* meter = MeterOf(file["meters"], p.address);
    if (!meter) return ToBytes(out);
    std::string answer = Reply(*meter, p);
    const std::string command = p.id ? "ID" : p.word;
    const std::string fault = (*meter)["faults"].isObject() ? (*meter)["faults"][command].asString() : "";
    if (fault == "silence") {
      answer.clear();
    } else if (fault == "nak") {
      answer = std::string(1, static_cast<char>(NAK));
    } else if (fault == "checksum") {
      if (!answer.empty()) answer.back() = static_cast<char>(answer.back() ^ 0x01);
    } else if (fault == "short") {
      answer.resize(answer.size() / 2);
    } else if (fault == "chatter") {
      answer = static_cast<char>(STX) + std::string(5000, 'z');
    }
    return ToBytes(out + answer);
  }

  Bytes ErrorAnswer(const Bytes&) override { return Bytes(1, NAK); }

 private:
  static const Json::Value* MeterOf(const Json::Value& meters, const std::string& address) {
    if (!meters.isObject()) return nullptr;
    if (meters.isMember(address)) return &meters[address];
    if (address.empty() && !meters.empty()) return &meters[meters.getMemberNames().front()];
    return nullptr;
  }

  static std::string Reply(const Json::Value& meter, const Parsed& p) {
    if (p.id) return "/" + meter["id"].asString() + "\r\n";
    if (p.word == "GROUP") {
      // The argument: WORD(ARG) pieces one after the other.
      std::string data;
      size_t at = 0;
      while (at < p.arg.size()) {
        const size_t open = p.arg.find('(', at);
        const size_t close = open == std::string::npos ? open : p.arg.find(')', open);
        if (close == std::string::npos) break;
        const std::string word = p.arg.substr(at, open - at);
        const Json::Value* values = Lookup(meter["groups"], word, p.arg.substr(open + 1, close - open - 1));
        if (values && values->isArray()) data += word + Values(*values, word, false);
        at = close + 1;
      }
      return Frame(data);
    }
    const Json::Value* values = Lookup(meter["commands"], p.word, p.arg);
    if (!values) return Frame(p.word + "(ERR1)\r\n");
    return Frame(values->isString() ? values->asString() : Values(*values, p.word, true));
  }

  void Log(const Json::Value& file, const Bytes& request) {
    if (!file["log"].isString()) return;
    std::ofstream out(file["log"].asString(), std::ios::app);
    static const char hex[] = "0123456789abcdef";
    std::string line;
    for (uint8_t b : request) {
      line += hex[b >> 4];
      line += hex[b & 15];
    }
    out << line << "\n";
  }

  const std::string m_data;
  std::mutex m_mu;
};

class Ce30xMake : public Make {
 public:
  std::string Key() const override { return "ce30x"; }

  int FrameLength(const uint8_t* buf, size_t len) const override {
    if (len == 0) return 0;
    if (buf[0] != '/') return -1;
    if (len < 2) return 0;
    if (buf[1] != '?') return -1;
    for (size_t i = 2; i < len; ++i) {
      if (buf[i] != '!') continue;
      if (i + 1 >= len) return 0;
      if (buf[i + 1] == '\r') return i + 2 < len ? static_cast<int>(i + 3) : 0;
      if (buf[i + 1] != SOH) return -1;
      for (size_t j = i + 2; j < len; ++j)
        if (buf[j] == ETX) return j + 1 < len ? static_cast<int>(j + 2) : 0;
      return 0;
    }
    return len > 64 ? -1 : 0;  // an address this long is no request
  }

  int AddressOf(const Bytes&) const override { return 0; }

  std::string CommandOf(const Bytes& request) const override {
    Parsed p;
    if (!Parse(request, &p)) return "";
    return p.id ? "ID" : p.word;
  }

  std::unique_ptr<Meter> NewMeter(const MeterOptions& options) const override {
    return std::unique_ptr<Meter>(new Ce30xMeter(options.data));
  }

  void BreakChecksum(Bytes& answer) const override {
    if (!answer.empty()) answer.back() ^= 0x01;
  }
  void SetAddress(Bytes&, int) const override {}  // replies carry no address
};

}  // namespace

std::unique_ptr<Make> NewCe30xMake() { return std::unique_ptr<Make>(new Ce30xMake()); }

}  // namespace metersim
