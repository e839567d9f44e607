// Chcd_MTR06: the driver of ESKO MTR-06 heat meters (three heat systems), factory key
// "esko-mtr-06". The protocol and the reading are ChcdEsko's; this make's table is in
// ChcdMTR06.cpp.
#pragma once

#include "meterd/drivers/ChcdEsko.h"

struct MTR06Make {
  typedef CMTR06LowLevelConnector Link;
  typedef CMTR06SmartBuffer Cursor;
  static const EskoMakeTable& Table();
};

class Chcd_MTR06 : public ChcdEsko<MTR06Make> {
};
