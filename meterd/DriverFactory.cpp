/*
 * Turns the manufacturer text of a meter's settings into a started driver. DriverClassFor maps the
 * text to a class name through a table, and create_and_init maps that name to a constructor. The
 * two steps are separate, so a name the table knows but the constructor chain does not, such as
 * ChcdKM5, ends at the empty driver just as an unlisted manufacturer does. The connector, settings
 * and port are handed over before Start.
 */
#include "meterd/CHcdBaseDriver.h"
#include "meterd/CHcdEmptyDriver.h"
#include "meterd/ChcdMTR06.h"
#include "meterd/ChcdOmegatr.h"
#include "meterd/ChcdTEM104.h"
#include "meterd/ChcdTEM106.h"
#include "meterd/ChcdTM3E.h"
#include "meterd/ChcdVKT7.h"
#include "meterd/ChcdVKT9.h"
#include "meterd/ChcdTTRTV7.h"

namespace {

struct Choice {
  bool contains;  // false: the whole value must be equal
  const char* key;
  const char* driverClass;
};

// Tested in this order; the first that holds decides.
const Choice kChoices[] = {
    {false, "vkt-7", "Chcd_VKT7"},
    {false, "vkt-9", "Chcd_VKT9"},
    {false, "esko-mtr-06", "Chcd_MTR06"},
    {false, "esko-tm3", "Chcd_TM3E"},
    {false, "tem-104", "ChcdTEM104"},
    {false, "tsm-104", "ChcdTEM106"},
    {true, "tem-106", "ChcdTEM106"},
    {true, "tesma-106", "ChcdTEM106"},
    {true, "km-5", "ChcdKM5"},
    {false, "magika-axxx", "ChcdMAGIKAAXXX"},
    {false, "tsrv-024m", "ChcdTSRV"},
    {false, "tsrv-042", "ChcdTSRV042"},
    {false, "mkts", "ChcdMKTS"},
    {false, "elteko-ts555", "ChcdElteko"},
    {false, "teleross-tm", "ChcdTeross"},
    {false, "metrolog-tm", "ChcdTeross"},
    {false, "omega-tr", "Chcd_OMEGATR"},
    {false, "t-34", "Chcd_TTRTV7"},
};

}  // namespace

std::string CHcdBaseDriver::DriverClassFor(const std::string& manufacturer) {
  for (const Choice& c : kChoices) {
    // Both comparisons are case-sensitive. A substring row accepts text around its key, so
    // "x-tem-106-2" gives ChcdTEM106, while "tem-104-1" equals no key, contains none of the
    // substring keys and falls through to the empty driver.
    const bool match = c.contains ? manufacturer.find(c.key) != std::string::npos : manufacturer == c.key;
    if (match) return c.driverClass;
  }
  return "CHcdEmptyDriver";
}

CHcdBaseDriver* CHcdBaseDriver::create_and_init(std::map<std::string, std::string> settings, CConnector* port,
                                                CJSONRPCConnector* rpc) {
  // A missing "manufacturer" is inserted here as empty text, which matches no row; the local copy
  // of the settings then carries that key on to save_init_params.
  const std::string manufacturer = settings["manufacturer"];
  // The make-specific driver classes plug in here by DriverClassFor(manufacturer); until
  // a make has its driver, the empty driver serves its meters.
  const std::string driverClass = DriverClassFor(manufacturer);
  CHcdBaseDriver* driver;
  // ChcdTEM106 is reached from three table rows, so its constructor is told which one applied,
  // tested in the same order as the table.
  if (driverClass == "Chcd_MTR06")
    driver = new Chcd_MTR06();
  else if (driverClass == "Chcd_TM3E")
    driver = new Chcd_TM3E();
  else if (driverClass == "Chcd_OMEGATR")
    driver = new Chcd_OMEGATR();
  else if (driverClass == "Chcd_VKT9")
    driver = new Chcd_VKT9();
  else if (driverClass == "Chcd_VKT7")
    driver = new Chcd_VKT7();
  else if (driverClass == "Chcd_TTRTV7")
    driver = new Chcd_TTRTV7();
  else if (driverClass == "ChcdTEM104")
    driver = new ChcdTEM104();
  else if (driverClass == "ChcdTEM106")
    driver = new ChcdTEM106(manufacturer == "tsm-104"                           ? "tsm-104"
                            : manufacturer.find("tem-106") != std::string::npos ? "tem-106"
                                                                                : "tesma-106");
  else
    driver = new CHcdEmptyDriver();
  // functionThread uses the connector pointer and the settings without checking them, so they must
  // be in place before Start.
  driver->m_pJSONRPCConnector = rpc;
  driver->save_init_params(settings);
  driver->SaveConnector(port);
  driver->Start(driver, manufacturer);
  return driver;
}
