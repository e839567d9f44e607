// Chcd_TM3E: the driver of ESKO TM-3E heat meters (two heat systems), factory key
// "esko-tm3". The protocol and the reading are ChcdEsko's; this make's table is in
// ChcdTM3E.cpp.
#pragma once

#include "meterd/drivers/ChcdEsko.h"

struct TM3EMake {
  typedef CTM3ELowLevelConnector Link;
  typedef CTM3ESmartBuffer Cursor;
  static const EskoMakeTable& Table();
};

class Chcd_TM3E : public ChcdEsko<TM3EMake> {
};
