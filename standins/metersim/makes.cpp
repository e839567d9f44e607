// Every make metersim simulates, by the daemon's factory key.
#include <memory>

#include "standins/metersim/esko_family.h"
#include "standins/metersim/magika.h"
#include "standins/metersim/tsrv.h"
#include "standins/metersim/tem_family.h"
#include "standins/metersim/vis-t-modbus.h"
#include "standins/metersim/vkt_family.h"

namespace metersim {

// Builds one list of simulated makes on first use and answers lookups by key from it. FindMake
// scans the list and lends out a pointer to the entry; MakeKeys copies the keys in the same order.
// The functions declared here let a make keep its class inside its own source file, as MktsMake
// does.
extern const EskoTable kEskoMtr06;
extern const EskoTable kEskoTm3;
std::unique_ptr<Make> NewCe30xMake();
std::unique_ptr<Make> NewOmegaMake();
std::unique_ptr<Make> NewTV7Make();
std::unique_ptr<Make> NewTelerossMake();
std::unique_ptr<Make> NewMetrologMake();
std::unique_ptr<Make> NewKm5Make();
std::unique_ptr<Make> NewMktsMake();
std::unique_ptr<Make> NewEltekoMake();
std::unique_ptr<Make> NewTem104Make();
std::unique_ptr<Make> NewSa94Make();
std::unique_ptr<Make> NewTem106Make(const char* key);
std::unique_ptr<Make> NewVistMake();

namespace {
const std::vector<std::unique_ptr<Make>>& Makes() {
  // Built once, on the first call, and never deleted, so a pointer lent out by FindMake stays
  // valid until the process ends.
  static const std::vector<std::unique_ptr<Make>>* makes = [] {
    auto* v = new std::vector<std::unique_ptr<Make>>();
    v->emplace_back(new EskoMake(kEskoMtr06));
    v->emplace_back(new EskoMake(kEskoTm3));
    v->push_back(NewCe30xMake());
    v->push_back(NewOmegaMake());
    v->emplace_back(new Vkt9Make());
    v->emplace_back(new Vkt7Make());
    v->push_back(NewTV7Make());
    v->emplace_back(new MagikaMake());
    v->emplace_back(new Tsrv042Make());
    v->emplace_back(new Tsrv024Make());
    v->emplace_back(new VistModbusMake());
    v->push_back(NewTelerossMake());
    v->push_back(NewMetrologMake());
    v->push_back(NewKm5Make());
    v->push_back(NewMktsMake());
    v->push_back(NewEltekoMake());
    v->push_back(NewTem104Make());
    v->push_back(NewSa94Make());
    // One factory serves three keys and gives a separate entry for each.
    for (const char* key : {"tem-106", "tesma-106", "tsm-104"}) v->push_back(NewTem106Make(key));
    v->push_back(NewVistMake());
    return v;
  }();
  return *makes;
}
}  // namespace

// The match is exact, so case and hyphens count.
const Make* FindMake(const std::string& key) {
  for (const auto& m : Makes())
    if (m->Key() == key) return m.get();
  // An unknown key gives null, which has to be checked before use.
  return nullptr;
}

std::vector<std::string> MakeKeys() {
  std::vector<std::string> keys;
  for (const auto& m : Makes()) keys.push_back(m->Key());
  return keys;
}

}  // namespace metersim
