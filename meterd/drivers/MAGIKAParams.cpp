/*
 * Builds the MAGIKA driver's lookup data and the conversions that go with it. The current-value
 * table is assembled by a helper function, while the archive columns are listed row by row. The
 * dictionary functions copy those rows into maps keyed by column name, so table order is lost
 * there and the name must be unique within a table. The vectors are filled during dynamic
 * initialization, so a static initializer in another source file cannot count on finding them
 * ready. The error-byte conversion stands apart and uses none of these tables.
 */
#include "meterd/drivers/MAGIKAParams.h"

namespace {

// Short form for the many table rows without a parameter. Such rows still need their code, name
// and width, because a column has to be recognised before it can be passed over.
const JSONRPCparameter N = JP_NONE;

// Rows of one block of ParamsCur that is never read: codes first..last at registers reg,
// reg + 2, ...
void Unread(std::vector<_MAGIKAAXXX_CUR>& t, int first, int last, int reg, JSONRPCParameterType type,
            const char* unit) {
  // Both ends are inclusive, and reg is a local copy that moves on by the two registers a float
  // takes. Codes 8 to 14 from register 107 give 107, 109 and so on to 119, so the next row, code
  // 15, starts at 121. A first above last adds nothing.
  for (int code = first; code <= last; ++code, reg += 2) t.push_back({code, reg, 2, N, type, unit});
}

// Returns the register table in ascending order of code and register, with codes 5 to 77 present
// without a gap. A new row has to keep its code and register in step with both neighbours, since
// nothing here checks for overlaps.
std::vector<_MAGIKAAXXX_CUR> CurTable() {
  std::vector<_MAGIKAAXXX_CUR> t = {
      {5, 101, 2, JP_Q1, JPT_CURRENT, "m3/h"},
      {6, 103, 2, JP_Q2, JPT_CURRENT, "m3/h"},
      {7, 105, 2, JP_Q3, JPT_CURRENT, "m3/h"},
  };
  // In this flow block, as in the mass, temperature and pressure blocks below, the first three
  // codes have parameters and the next seven are filler. Giving one of the seven a parameter means
  // splitting the range so that its code appears once.
  Unread(t, 8, 14, 107, JPT_CURRENT, "m3/h");
  t.insert(t.end(), {{15, 121, 2, JP_M1, JPT_CURRENT, "t/h"},
                     {16, 123, 2, JP_M2, JPT_CURRENT, "t/h"},
                     {17, 125, 2, JP_M3, JPT_CURRENT, "t/h"}});
  Unread(t, 18, 24, 127, JPT_CURRENT, "t/h");
  t.insert(t.end(), {{25, 141, 2, JP_T1, JPT_CURRENT, "C"},
                     {26, 143, 2, JP_T2, JPT_CURRENT, "C"},
                     {27, 145, 2, JP_T3, JPT_CURRENT, "C"}});
  Unread(t, 28, 34, 147, JPT_CURRENT, "C");
  // Four rows at 161, 163, 165 and 167. The next row starts at 171, not 169, so registers cannot
  // be derived by counting on from the previous block.
  Unread(t, 35, 38, 161, JPT_INTEGRAL, "Gcal/h");
  t.insert(t.end(), {{39, 171, 2, JP_P1, JPT_CURRENT, "atm"},
                     {40, 173, 2, JP_P2, JPT_CURRENT, "atm"},
                     {41, 175, 2, JP_P3, JPT_CURRENT, "atm"}});
  Unread(t, 42, 48, 177, JPT_CURRENT, "atm");
  // The registers jump here from 189 to 401 while the codes run on from 48 to 49. A reader that
  // fetches several rows at once must not treat neighbouring codes as neighbouring registers.
  t.insert(t.end(), {{49, 401, 2, JP_IM1, JPT_INTEGRAL, "t"},
                     {50, 403, 2, JP_IM2, JPT_INTEGRAL, "t"},
                     {51, 405, 2, JP_IM3, JPT_INTEGRAL, "t"}});
  Unread(t, 52, 58, 407, JPT_INTEGRAL, "t");
  t.push_back({59, 421, 2, JP_IE1, JPT_INTEGRAL, "Gcal"});
  // Ends at register 427; code 63 then starts at 431, leaving 429 without a row.
  Unread(t, 60, 62, 423, JPT_INTEGRAL, "Gcal");
  t.push_back({63, 431, 2, JP_IT1, JPT_INTEGRAL, "h"});
  // Ends at register 439; code 68 then starts at 443, leaving 441 without a row.
  Unread(t, 64, 67, 433, JPT_INTEGRAL, "h");
  t.insert(t.end(), {{68, 443, 2, JP_IQ1, JPT_INTEGRAL, "m3"},
                     {69, 445, 2, JP_IQ2, JPT_INTEGRAL, "m3"},
                     {70, 447, 2, JP_IQ3, JPT_INTEGRAL, "m3"}});
  Unread(t, 71, 77, 449, JPT_INTEGRAL, "m3");
  return t;
}

// The type is needed to tell columns apart: in ParamsArchDay JP_IM1 belongs both to M1 with type D
// and to sM1 with type DI, so the parameter alone does not identify a column.
const JSONRPCParameterType H = JPT_HOURLY_ARCH, D = JPT_DAILY_ARCH, DI = JPT_DAILY_INTEGRAL_ARCH;

}  // namespace

// Built once from the function's result. The extern declaration in the header gives this const
// object external linkage; without it the name would be private to this source file.
const std::vector<_MAGIKAAXXX_CUR> ParamsCur = CurTable();

// The kind fixes how many bytes a column takes, so a wrong kind shifts the columns decoded after
// it, even on a row without a parameter. DATE accounts for the four date bytes and HOUR for none,
// so the pair must not be counted twice. The minute counters fit one byte because an hour has at
// most 60 minutes.
const std::vector<_MAGIKAAXXX_ATR> ParamsArchHour = {
    {78, N, H, "DATE", MK_DATE, "date"},
    {79, N, H, "HOUR", MK_DATE, "date"},
    {105, JP_IT1, H, "TNORM", MK_BYTE, "h"},
    {98, JP_ER, H, "ERRORCODE", MK_BYTE, ""},
    {99, N, H, "ERRORCODE1", MK_BYTE, ""},
    {100, N, H, "ERRORCODE2", MK_BYTE, ""},
    {101, N, H, "ERRORCODE3", MK_BYTE, ""},
    {102, JP_A27, H, "TMIN", MK_BYTE, "min"},
    {89, N, H, "TMIN1", MK_BYTE, "min"},
    {90, N, H, "TMIN2", MK_BYTE, "min"},
    {91, N, H, "TMIN3", MK_BYTE, "min"},
    {103, JP_A28, H, "TMAX", MK_BYTE, "min"},
    {92, N, H, "TMAX1", MK_BYTE, "min"},
    {93, N, H, "TMAX2", MK_BYTE, "min"},
    {94, N, H, "TMAX3", MK_BYTE, "min"},
    {104, JP_A26, H, "TDELTAT", MK_BYTE, "min"},
    {95, N, H, "TDELTAT1", MK_BYTE, "min"},
    {96, N, H, "TDELTAT2", MK_BYTE, "min"},
    {97, N, H, "TDELTAT3", MK_BYTE, "min"},
    {86, N, H, "TNORM1", MK_BYTE, "h"},
    {87, N, H, "TNORM2", MK_BYTE, "h"},
    {88, N, H, "TNORM3", MK_BYTE, "h"},
    {106, N, H, "TSUHOST", MK_BYTE, "min"},
    {107, JP_A29, H, "TAVARIA", MK_BYTE, "min"},
    {108, N, H, "TNKP", MK_BYTE, "min"},
    {109, N, H, "MODES", MK_BYTE, ""},
    {35, JP_IE1, H, "Q1", MK_FLOAT, "Gcal/h"},
    {36, N, H, "Q2", MK_FLOAT, "Gcal/h"},
    {37, N, H, "Q3", MK_FLOAT, "Gcal/h"},
    {15, JP_IM1, H, "M1", MK_FLOAT, "t/h"},
    {16, JP_IM2, H, "M2", MK_FLOAT, "t/h"},
    {17, JP_IM3, H, "M3", MK_FLOAT, "t/h"},
    {18, N, H, "M4", MK_FLOAT, "t/h"},
    {19, N, H, "M5", MK_FLOAT, "t/h"},
    {20, N, H, "M6", MK_FLOAT, "t/h"},
    {25, JP_T1, H, "T1", MK_FLOAT, "C"},
    {26, JP_T2, H, "T2", MK_FLOAT, "C"},
    {27, JP_T3, H, "T3", MK_FLOAT, "C"},
    {28, N, H, "T4", MK_FLOAT, "C"},
    {29, N, H, "T5", MK_FLOAT, "C"},
    {30, N, H, "T6", MK_FLOAT, "C"},
    {31, N, H, "T7", MK_FLOAT, "C"},
    {39, JP_P1, H, "P1", MK_FLOAT, "at"},
    {40, JP_P2, H, "P2", MK_FLOAT, "at"},
    {41, N, H, "P3", MK_FLOAT, "at"},
    {42, N, H, "P4", MK_FLOAT, "atm"},
    {43, N, H, "P5", MK_FLOAT, "atm"},
    {44, N, H, "P6", MK_FLOAT, "atm"},
};

// Time counters are words here, unlike in the hourly table: a full day is 1440 minutes, which a
// byte cannot hold. The error codes and MODES stay one byte. Codes 35 to 37 occur twice, as Q1 to
// Q3 and as sQ1 to sQ3, so a row must be looked up by name, not by code.
const std::vector<_MAGIKAAXXX_ATR> ParamsArchDay = {
    {78, N, D, "DATE", MK_DATE, "date"},
    {79, N, D, "HOUR", MK_DATE, "date"},
    {105, JP_IT1, D, "TNORM", MK_WORD, "h"},
    {102, JP_A27, D, "TMIN", MK_WORD, "min"},
    {89, N, D, "TMIN1", MK_WORD, "min"},
    {90, N, D, "TMIN2", MK_WORD, "min"},
    {91, N, D, "TMIN3", MK_WORD, "min"},
    {103, JP_A28, D, "TMAX", MK_WORD, "min"},
    {92, N, D, "TMAX1", MK_WORD, "min"},
    {93, N, D, "TMAX2", MK_WORD, "min"},
    {94, N, D, "TMAX3", MK_WORD, "min"},
    {104, JP_A26, D, "TDELTAT", MK_WORD, "min"},
    {95, N, D, "TDELTAT1", MK_WORD, "min"},
    {96, N, D, "TDELTAT2", MK_WORD, "min"},
    {97, N, D, "TDELTAT3", MK_WORD, "min"},
    {86, N, DI, "TNORM1", MK_WORD, "h"},
    {87, N, DI, "TNORM2", MK_WORD, "h"},
    {88, N, DI, "TNORM3", MK_WORD, "h"},
    {106, N, D, "TSUHOST", MK_WORD, "min"},
    {107, JP_A29, D, "TAVARIA", MK_WORD, "min"},
    {108, N, D, "TNKP", MK_WORD, "min"},
    {98, JP_ER, D, "ERRORCODE", MK_BYTE, ""},
    {99, N, D, "ERRORCODE1", MK_BYTE, ""},
    {100, N, D, "ERRORCODE2", MK_BYTE, ""},
    {101, N, D, "ERRORCODE3", MK_BYTE, ""},
    {109, N, D, "MODES", MK_BYTE, ""},
    {35, JP_IE1, D, "Q1", MK_FLOAT, "Gcal/h"},
    {36, N, D, "Q2", MK_FLOAT, "Gcal/h"},
    {37, N, D, "Q3", MK_FLOAT, "Gcal/h"},
    {15, JP_IM1, D, "M1", MK_FLOAT, "t/h"},
    {16, JP_IM2, D, "M2", MK_FLOAT, "t/h"},
    {17, JP_IM3, D, "M3", MK_FLOAT, "t/h"},
    {18, N, D, "M4", MK_FLOAT, "t/h"},
    {19, N, D, "M5", MK_FLOAT, "t/h"},
    {20, N, D, "M6", MK_FLOAT, "t/h"},
    {25, JP_T1, D, "T1", MK_FLOAT, "C"},
    {26, JP_T2, D, "T2", MK_FLOAT, "C"},
    {27, JP_T3, D, "T3", MK_FLOAT, "C"},
    {28, N, D, "T4", MK_FLOAT, "C"},
    {29, N, D, "T5", MK_FLOAT, "C"},
    {30, N, D, "T6", MK_FLOAT, "C"},
    {31, N, D, "T7", MK_FLOAT, "C"},
    {39, JP_P1, D, "P1", MK_FLOAT, "at"},
    {40, JP_P2, D, "P2", MK_FLOAT, "at"},
    {41, N, D, "P3", MK_FLOAT, "at"},
    {42, N, D, "P4", MK_FLOAT, "atm"},
    {43, N, D, "P5", MK_FLOAT, "atm"},
    {44, N, D, "P6", MK_FLOAT, "atm"},
    {80, N, D, "uM1", MK_FLOAT, "atm"},
    {81, N, D, "uM2", MK_FLOAT, "atm"},
    {82, N, D, "uM3", MK_FLOAT, "atm"},
    {83, N, D, "pM1", MK_FLOAT, "atm"},
    {84, N, D, "pM2", MK_FLOAT, "atm"},
    {85, N, D, "pM3", MK_FLOAT, "atm"},
    {49, JP_IM1, DI, "sM1", MK_FLOAT, "t"},
    {50, JP_IM2, DI, "sM2", MK_FLOAT, "t"},
    {51, JP_IM3, DI, "sM3", MK_FLOAT, "t"},
    {52, N, DI, "sM4", MK_FLOAT, "atm"},
    {35, JP_IE1, DI, "sQ1", MK_FLOAT, "Gcal"},
    {36, N, DI, "sQ2", MK_FLOAT, "atm"},
    {37, N, DI, "sQ3", MK_FLOAT, "atm"},
    {110, JP_IT1, DI, "sTNORM", MK_INT24, "min"},
    {111, N, D, "sTNORMr", MK_INT24, "min"},
};

// The single-precision value 0x3F77C41A.
static const float kAtPerBar = 0.967836f;

// Time columns carry the divisor 60 to turn minutes into hours, so a raw 90 gives 1.5. The old
// tables give the same parameters, such as JP_A27, in minutes, so the unit must be taken from the
// row in use. Pressures are divided by 0.967836, which raises them: 4.83918 becomes 5.
const std::vector<_MAGIKAAXXX_NEW_ATR> ParamsNewArchDay = {
    {112, N, 0, D, "Day", "", 1},
    {113, N, 0, D, "Month", "", 1},
    {114, N, 1, DI, "Year", "", 1},
    {79, N, 0, D, "Hour", "", 1},
    {63, N, 0, D, "Tr", "h", 60},
    {115, N, 0, D, "thv", "C", 1},
    {105, JP_IT1, 0, D, "Tn", "h", 60},
    {102, JP_A27, 0, D, "Tmin", "h", 60},
    {103, JP_A28, 0, D, "Tmax", "h", 60},
    {104, JP_A26, 0, D, "Tdt", "h", 60},
    {106, N, 0, D, "Tsuh", "h", 60},
    {107, JP_A29, 0, D, "Tavar", "h", 60},
    {98, JP_ER, 0, D, "Err", "", 1},
    {109, N, 0, D, "Mode", "", 1},
    {118, JP_IQ1, 0, D, "V1", "m3", 1},
    {119, JP_IQ2, 0, D, "V2", "m3", 1},
    {120, JP_IQ3, 0, D, "V3", "m3", 1},
    {15, JP_IM1, 0, D, "M1", "t", 1},
    {16, JP_IM2, 0, D, "M2", "t", 1},
    {17, JP_IM3, 0, D, "M3", "t", 1},
    {25, JP_T1, 0, D, "t1", "C", 1},
    {26, JP_T2, 0, D, "t2", "C", 1},
    {27, JP_T3, 0, D, "t3", "C", 1},
    {39, JP_P1, 0, D, "P1", "at", kAtPerBar},
    {40, JP_P2, 0, D, "P2", "at", kAtPerBar},
    {41, JP_P3, 0, D, "P3", "at", kAtPerBar},
    {117, JP_IE1, 0, D, "Q", "Gcal", 1},
    {126, N, 0, D, "uM", "t", 1},
    {127, N, 0, D, "pM", "t", 1},
    {63, N, 1, DI, "STr", "h", 60},
    {105, JP_IT1, 1, DI, "STn", "h", 60},
    {68, JP_IQ1, 1, DI, "SV1", "m3", 1},
    {69, JP_IQ2, 1, DI, "SV2", "m3", 1},
    {70, JP_IQ3, 1, DI, "SV3", "m3", 1},
    {49, JP_IM1, 1, DI, "SM1", "t", 1},
    {50, JP_IM2, 1, DI, "SM2", "t", 1},
    {51, JP_IM3, 1, DI, "SM3", "t", 1},
    {125, JP_IE1, 1, DI, "SQ", "Gcal", 1},
};

// The map holds copies, so it stays valid whatever happens to the rows passed in. An empty vector
// gives an empty map.
MagikaOldDict MagikaOldDictionary(const std::vector<_MAGIKAAXXX_ATR>& rows) {
  MagikaOldDict d;
  // emplace keeps the first row when a name repeats and drops later ones silently. Names compare
  // by exact case, so T1 of this template and t1 of the 2013 one are different keys.
  for (const _MAGIKAAXXX_ATR& r : rows) d.emplace(r.name, r);
  return d;
}

// One table serves both archives; the hourly map differs from the daily one in the type field
// alone.
MagikaNewDict MagikaNewDictionary(bool hourly) {
  MagikaNewDict d;
  // Taken by value because the type may be changed below; the shared table is const and must keep
  // its daily types for the next call.
  for (_MAGIKAAXXX_NEW_ATR r : ParamsNewArchDay) {
    // The integral flag decides the type, so it must agree with D or DI in the table. SM1 has flag
    // 1 and becomes an hourly integral, while M1 has flag 0 and becomes a plain hourly value.
    if (hourly) r.type = r.integral ? JPT_HOURLY_INTEGRAL_ARCH : JPT_HOURLY_ARCH;
    d.emplace(r.name, r);
  }
  return d;
}

// Bits are translated independently and combined with OR, so several errors can be reported
// together. For example, 0x85 gives 0x0004 | 0x0200 | 0x8000 = 0x8204, while 0x78 gives 0.
unsigned MagikaErrorWord(unsigned char code) {
  // meter bit -> error-bit word bit; bits 3 to 6 carry nothing here.
  static const struct { unsigned char bit; unsigned word; } kMap[] = {
      {0x01, 0x0004}, {0x02, 0x0002}, {0x04, 0x0200}, {0x80, 0x8000}};
  unsigned w = 0;
  for (const auto& m : kMap)
    if (code & m.bit) w |= m.word;
  return w;
}
