// Layout rows with named fields: how a driver of the family writes the rows of its answer
// and archive tables.
//
//   Row(23).unit(kFlow).param(JP_M1).type(VT_FLOAT)
//
// reads as "raw value 23, unit key kFlow, passed on as M1, a float". A field left out
// keeps its default: unit 0, no decimal shift, not passed on (JP_NONE), common to the
// meter (SYS_COMMON), type 0, size 0, kind 0. A make whose rows need more columns than
// the eight of ViewSettings derives its row from ViewSettings and its builder from
// RowBuilder (see drivers/ChcdVKT9.cpp); the setters then return the make's builder.
//
// Builders are used while the constant tables are made; the rows are plain values.
#pragma once

#include <cstdint>

#include "meterd/daemon/JSONRPCParameterMap.h"
#include "meterd/family/FamilySkeleton.h"

// Encodings of a value's raw bytes (ViewSettings::type); a make may add codes of its own.
enum ValueType : int32_t {
  VT_BYTE = 0,
  VT_UBYTE = 1,
  VT_SHORT = 2,
  VT_USHORT = 3,
  VT_LONG = 4,
  VT_ULONG = 5,
  VT_FLOAT = 6,
  VT_DOUBLE = 7,
};

// ViewSettings::sys of a value common to the meter.
constexpr uint32_t SYS_COMMON = 16;
// ViewSettings::jsonType of a value that takes the kind of the request.
constexpr int32_t KIND_OF_REQUEST = -1;
// ViewSettings::jsonType of a total: an archive record passes it on as the archive's
// integral kind.
constexpr int32_t KIND_INTEGRAL = 1;

template <class Builder, class RowType>
class RowBuilder {
 public:
  explicit RowBuilder(uint32_t raw) {
    m_row.rawParam = raw;
    m_row.dim = 0;
    m_row.dec_pos = 0;
    m_row.jsonParm = JP_NONE;
    m_row.sys = SYS_COMMON;
    m_row.type = 0;
    m_row.size = 0;
    m_row.jsonType = 0;
  }
  Builder& raw(uint32_t number) { m_row.rawParam = number; return self(); }
  // Unit key: the key of the driver's unit table whose text becomes the value's unit.
  Builder& unit(int32_t key) { m_row.dim = key; return self(); }
  // The raw number is divided by 10 to this power.
  Builder& dec(int32_t power) { m_row.dec_pos = power; return self(); }
  Builder& param(JSONRPCparameter p) { m_row.jsonParm = p; return self(); }
  // Heat system 0, 1, 2, or SYS_COMMON.
  Builder& sys(uint32_t system) { m_row.sys = system; return self(); }
  Builder& type(int32_t t) { m_row.type = t; return self(); }
  // Bytes of the value; the parser advances by it.
  Builder& size(int32_t bytes) { m_row.size = bytes; return self(); }
  // KIND_OF_REQUEST, 0 plain, 1 integral total, or a JSONRPCParameterType of the make's own.
  Builder& kind(int32_t k) { m_row.jsonType = k; return self(); }

  const RowType& row() const { return m_row; }
  operator RowType() const { return m_row; }

 protected:
  Builder& self() { return static_cast<Builder&>(*this); }
  RowType m_row{};
};

// The row of the makes whose rows have the eight fields only.
class Row : public RowBuilder<Row, ViewSettings> {
 public:
  using RowBuilder::RowBuilder;
};
