// ChcdElteko: the driver of ELTEKO TS555 heat meters, factory key "elteko-ts555". The meter
// describes itself: each cycle reads its templates (command 1), items (2) and data order (3),
// sends command 9 and reads the data (8), one value per item in that order with one quality
// bit each; items whose names (in the meter's code page, converted to UTF-8) are in the name
// table become current and integral values. No archives, no timestamps, no ER word.
//
// Every request is a LAPB connection of its own (CEltekoConnector). The decoders stop at the
// end of the answer: a string without its 0, a count or array that overruns, an item without
// its template or a value type without a size fails that step with its error line, and the
// cycle ends with an empty list. A silent meter is lost: init opens and closes one connection
// and throws CDisconnectException when the connect frame got no reply, and so does a cycle
// in which no request got any reply. Runs on its driver thread only.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "meterd/drivers/CEltekoConnector.h"
#include "meterd/daemon/CHcdBaseDriver.h"

struct _PROPERTY_DESCRIPTOR {
  unsigned short propId;
  unsigned short varType;
};

struct _ELTEKO_TEMPLATE {
  unsigned short idTempl = 0;
  unsigned short EUType = 0;
  std::string nameAtr;
  unsigned char cAtr = 0;
  unsigned char cPrm = 0;
  std::list<std::string> stateName;
  std::vector<_PROPERTY_DESCRIPTOR> properties;
};

struct _ELTEKO_ITEM_INSTANCE {
  unsigned short idTempl = 0;
  unsigned short idItem = 0;
  unsigned short idParent = 0;
  unsigned char flags = 0;
  unsigned char typeItem = 0;
  std::string nameItem;
  std::list<std::vector<unsigned char>> values;
};

struct _ELTEKO_DATA_INSTANCE {
  unsigned short idItem;
  std::string value;
  int quality;
};

struct EltekoJSONRPCParameterType {
  JSONRPCparameter param;
  JSONRPCParameterType type;
  unsigned char system;
};

typedef unsigned char ELTEKO_PR_TYPES;

class ChcdElteko : public CHcdBaseDriver {
 public:
  ChcdElteko();
  ~ChcdElteko() override = default;

  void SaveConnector(CConnector* port) override;
  void init() override;
  std::list<OneParameterFromHCD> get_all_curtime_cur_integ_values() override;
  std::list<OneParameterFromHCD> get_all_system_values() override;
  bool GetTimestamps(Timestamps*) override { return false; }
  int get_arch_values(JSONRPCParameterType, long, long, std::list<OneParameterFromHCD>*) override { return 0; }

  void initTypeMap();
  void initParameterMap();

  // Decoders of the joined answers: 1 success, 0 failure (after the error line).
  int parseEltekoTemplate(std::list<unsigned char>* answer, std::map<unsigned short, _ELTEKO_TEMPLATE>* templates);
  int parseEltekoItems(std::list<unsigned char>* answer, std::map<unsigned short, _ELTEKO_ITEM_INSTANCE>* items);
  int parseEltekoDataOrder(std::list<unsigned char>* answer, std::list<unsigned short>* order);
  int parseEltekReadData(std::list<unsigned char>* answer, std::list<_ELTEKO_DATA_INSTANCE>* data);

  // The meter's code page to UTF-8, one byte (first UTF-8 byte first in memory).
  static unsigned short dtow(unsigned char c);
  static std::string ToUtf8(const std::vector<unsigned char>& bytes);

  CEltekoConnector* Link() const { return m_pEltekoConnector.get(); }
  // What the last cycle decoded; tests fill them to reach one decoder alone.
  std::map<unsigned short, _ELTEKO_TEMPLATE>& Templates() { return m_templates; }
  std::map<unsigned short, _ELTEKO_ITEM_INSTANCE>& Items() { return m_items; }
  std::list<unsigned short>& DataOrder() { return m_dataOrder; }

 private:
  // One request; records whether the meter answered anything.
  bool Request(unsigned char command, std::list<unsigned char>* answer);

  std::unique_ptr<CEltekoConnector> m_pEltekoConnector;
  std::map<unsigned short, _ELTEKO_TEMPLATE> m_templates;
  std::map<unsigned short, _ELTEKO_ITEM_INSTANCE> m_items;
  std::map<ELTEKO_PR_TYPES, unsigned char> m_typeSizes;
  std::map<std::string, EltekoJSONRPCParameterType> m_parameterMap;
  std::list<unsigned short> m_dataOrder;
  std::list<_ELTEKO_DATA_INSTANCE> m_data;
  bool m_answered = false;  // some request of this cycle got a reply
};
