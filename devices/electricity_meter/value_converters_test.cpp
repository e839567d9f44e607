/*
 * Runs the converters and the journal searches on literal reply lists, with no meter or protocol
 * involved. The converter tests are tables of function pointers, so a new case is one more row.
 * The search tests rely on the order of the lines and on masks chosen so that the right and the
 * wrong record give different times.
 */
#include "devices/electricity_meter/value_converters.h"

#include <gtest/gtest.h>

#include "devices/electricity_meter/journal_search.h"

namespace emeter {
namespace {

// Starting from an array value matters for L({}): it stays an empty array, whereas a null value
// would be rejected as no list.
Json::Value L(std::initializer_list<Json::Value> items) {
  Json::Value v(Json::arrayValue);
  for (const auto& i : items) v.append(i);
  return v;
}

// Covers lenient input too: short or overlong date texts, unknown day codes, and seconds of more
// than two digits or below zero are formatted and not refused.
TEST(Converters, Examples) {
  const struct {
    std::string (*fn)(const Json::Value&);
    Json::Value data;
    std::string want;
  } cases[] = {
      {convert_DATE_TIME, L({"03150624103045"}), "10:30:45 We 15.06.24"},
      {convert_DATE_TIME, L({"0315"}), ":: We 15.."},
      {convert_DATE_TIME, L({"07150624103045"}), "10:30:45 07 15.06.24"},
      {convert_DATE_TIME, L({"0005x624103045extra", "ignored"}), "10:30:45 Su 05.x6.24"},
      {convert_WATCH, L({"10:30:45,3.15.06.24,1"}), "10:30:45 We 15.06.24 Summer"},
      {convert_WATCH, L({"10:30:45,3.15.06.24,2"}), "10:30:45 We 15.06.24 Un"},
      {convert_WATCH, L({"10:30:45,9.15.06.24,0"}), "10:30:45 9 15.06.24 Winter"},
      {convert_LOG, L({"15.06.24,10:30,5,1"}), "15.06.24 10:30:05"},
      {convert_LOG, L({"15.06.24,10:30, 07 ,1"}), "15.06.24 10:30:07"},
      {convert_LOG, L({"15.06.24,10:30,123,1"}), "15.06.24 10:30:123"},
      {convert_LOG, L({"15.06.24,10:30,-5,1"}), "15.06.24 10:30:-5"},
      {convert_MAX, L({"15.06.24,10:30,1.234"}), "1.234"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.data), c.want) << c.data.toStyledString();
}

// Each row breaks one condition, such as a missing item, a null item, a wrong field count, a week
// day without its dot, or seconds that are no whole 64-bit number.
TEST(Converters, FailuresAreConvertErrors) {
  const struct {
    std::string (*fn)(const Json::Value&);
    Json::Value data;
  } cases[] = {
      {convert_DATE_TIME, L({})},
      {convert_DATE_TIME, L({Json::Value()})},
      {convert_WATCH, L({"10:30:45,315,1"})},
      {convert_WATCH, L({"10:30:45,3.15,1,0"})},
      {convert_LOG, L({"15.06.24,10:30,5"})},
      {convert_LOG, L({"15.06.24,10:30,5.0,1"})},
      {convert_LOG, L({"15.06.24,10:30,99999999999999999999,1"})},  // past 64 bits
      {convert_MAX, L({"1.234"})},
      {convert_MAX, L({Json::Value()})},
  };
  for (const auto& c : cases) EXPECT_THROW(c.fn(c.data), ConvertError) << c.data.toStyledString();
}

TEST(JournalSearch, PicksTheRecordByMask) {
  const Json::Value null;
  const Json::Value hist = L({"01-06-24-08-15-8", "15-06-24-10-30-9"});
  // Both records contain bit 8, since 9 is 8 + 1, so the later date decides.
  EXPECT_EQ(find_record_in_history(8, false, hist), "10:30:00 15.06.24");
  // With the bits inverted neither record qualifies, because neither lacks bit 8.
  EXPECT_EQ(find_record_in_history(8, true, hist), null);
  // inv with 64 (the shutdown row): records whose bits lack 64.
  EXPECT_EQ(find_record_in_history(64, true, L({"01-01-24-00-00-64", "02-01-24-01-02-1"})), "01:02:00 02.01.24");
  // The latest by the numbers, whatever the order: year 99 after 24; year 05 printed as 5.
  EXPECT_EQ(find_record_in_history(1, false, L({"01-01-99-00-00-1", "31-12-24-23-59-1"})), "00:00:00 01.01.99");
  EXPECT_EQ(find_record_in_history(1, false, L({"5-1-05-3-4-1"})), "03:04:00 05.01.5");
  EXPECT_EQ(find_record_in_history(1, false, L({"01-01-24-00-00-0"})), null);
  EXPECT_EQ(find_record_in_history(1, false, L({})), null);

  const Json::Value mag = L({"14.06.24,09:00,1,12", "15.06.24,10:30,2,5"});
  EXPECT_EQ(find_record_in_MAG(2, mag), "15.06.24 10:30:05");
  // Mask 3 matches both lines, so the earlier line wins even though its date is older.
  EXPECT_EQ(find_record_in_MAG(3, mag), "14.06.24 09:00:12");
  EXPECT_EQ(find_record_in_MAG(4, mag), null);
  // The first qualifying line ends the search: a bad line after it does no harm.
  EXPECT_EQ(find_record_in_MAG(1, L({"d,t,1,0", "bad"})), "d t:00");

  // -35 is ~34, every bit except 2 and 32. Bits 4 therefore qualify, while the values in the loop
  // below have no bit outside those two.
  EXPECT_EQ(find_record_in_LSE(-35, L({"15.06.24,10:30,4,17"})), "15.06.24 10:30:00");
  for (const char* bits : {"2", "32", "34", "0"})
    EXPECT_EQ(find_record_in_LSE(-35, L({std::string("d,t,") + bits + ",1"})), null) << bits;
  // The counter "x" is no number, yet the search succeeds because that field is not parsed.
  EXPECT_EQ(find_record_in_LSE(-35, L({"d,t,1,x", "e,u,4,1"})), "d t:00");
}

TEST(JournalSearch, BadLinesFailTheSearch) {
  // The bad line comes after a match and still fails, because the history search reads on to the
  // end.
  EXPECT_THROW(find_record_in_history(1, false, L({"01-01-24-00-00-1", "bad"})), ConvertError);
  EXPECT_THROW(find_record_in_history(1, false, L({Json::Value()})), ConvertError);
  EXPECT_THROW(find_record_in_history(1, false, L({"01-01-99999999999999999999-00-00-1"})), ConvertError);
  EXPECT_THROW(find_record_in_MAG(1, L({"d,t,x,1"})), ConvertError);
  // This record matches the mask, so its seconds are parsed and "x" fails.
  EXPECT_THROW(find_record_in_MAG(1, L({"d,t,1,x"})), ConvertError);
  EXPECT_THROW(find_record_in_LSE(1, L({"d,t,1"})), ConvertError);
}

}  // namespace
}  // namespace emeter
