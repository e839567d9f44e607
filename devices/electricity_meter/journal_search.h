// The journal searches of the value tables: the time of the wanted record of a journal
// command's reply (a JSON array, one text per record), or null when no record qualifies.
// A record qualifies when its bit field AND `bitmask` is not zero (`bitmask` may be
// negative: two's complement). Pure; a null line, a line with the wrong number of fields
// or an integer field that is no whole 64-bit number throws ConvertError
// (value_converters.h). An empty list gives null.
//
//   find_record_in_history  "D-M-Y-h-m-bits" (CE303 ACCES, PHASE, JOVER); with `inv` the
//                           bits are inverted first; the latest record (by the numbers)
//                           as "hh:mm:00 DD.MM.Y"; every line is read.
//   find_record_in_MAG      "date,time,bits,seconds" (CE304 MAG02, MAG03): the first
//                           qualifying record as "date time:ss".
//   find_record_in_LSE      "date,time,bits,counter" (CE304 LSE02): the first qualifying
//                           record as "date time:00".
#pragma once

#include <json/value.h>

#include <cstdint>

namespace emeter {

Json::Value find_record_in_history(int64_t bitmask, bool inv, const Json::Value& data);
Json::Value find_record_in_MAG(int64_t bitmask, const Json::Value& data);
Json::Value find_record_in_LSE(int64_t bitmask, const Json::Value& data);

}  // namespace emeter
