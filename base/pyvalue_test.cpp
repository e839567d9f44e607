/*
 * Pins down, mostly through tables of cases, how JSON values compare, sort, convert and print when
 * they are treated as Python values. Most inputs are written as JSON text and parsed by one
 * helper, while values that JSON text cannot carry are built directly. Comparison tables run each
 * pair in both orders, and the conversion tests pair accepted inputs with inputs that must raise
 * ValueError. The tests share only constants, so they can run in any order.
 */
#include "base/pyvalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace host {
namespace {

// A text that does not parse is recorded as a failure that names it, and the test goes on with
// whatever value came out. A fatal ASSERT cannot be used here because the function returns a
// value.
Json::Value J(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

// The reader in J() runs with its default settings, which refuse NaN and Infinity, so the tables
// build those values from these constants.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Numbers compare by value whatever their type, and booleans count as 1 and 0, so true equals 1
// but not 2. Several rows catch a comparison that casts first: 9007199254740993 turned into a
// double becomes 9007199254740992, and -1 turned unsigned becomes 18446744073709551615. The last
// row differs only after a NUL byte, where a C string comparison would already have stopped.
TEST(PyEqual, Table) {
  struct Case { Json::Value a, b; bool equal; };
  const Case cases[] = {
      {J("1"), J("1.0"), true},
      {J("true"), J("1"), true},
      {J("false"), J("0.0"), true},
      {J("true"), J("2"), false},
      {J("\"1\""), J("1"), false},
      {J("null"), J("null"), true},
      {J("null"), J("0"), false},
      {J("null"), J("\"\""), false},
      {J("\"abc\""), J("\"abc\""), true},
      {J("\"abc\""), J("\"ABC\""), false},
      {J("{}"), J("{}"), true},
      {J("{}"), J("[]"), false},
      {J("[1, 2]"), J("[2, 1]"), false},
      {J("[1, 2]"), J("[1.0, 2]"), true},
      {J("[1, 2]"), J("[1, 2, 3]"), false},
      {J("{\"a\": 1, \"b\": [2, {\"c\": null}]}"), J("{\"b\": [2.0, {\"c\": null}], \"a\": true}"), true},
      {J("{\"a\": 1}"), J("{\"a\": 1, \"b\": 2}"), false},
      {J("{\"a\": 1}"), J("{\"b\": 1}"), false},
      {J("5"), J("5.0000001"), false},
      // Above 2^53 doubles cannot hold every integer: equality must not round the integer.
      {Json::Value(Json::Int64(9007199254740993LL)), Json::Value(9007199254740992.0), false},
      {Json::Value(Json::Int64(9007199254740992LL)), Json::Value(9007199254740992.0), true},
      {Json::Value(Json::UInt64(18446744073709551615ULL)), Json::Value(18446744073709551616.0), false},
      {Json::Value(Json::UInt64(9223372036854775808ULL)), Json::Value(9223372036854775808.0), true},
      {Json::Value(Json::UInt64(5)), Json::Value(Json::Int64(5)), true},
      {Json::Value(Json::Int64(-1)), Json::Value(Json::UInt64(18446744073709551615ULL)), false},
      {Json::Value(kNaN), Json::Value(kNaN), false},
      {Json::Value(kInf), Json::Value(kInf), true},
      {Json::Value(std::string("a\0b", 3)), Json::Value(std::string("a\0c", 3)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_equal(c.a, c.b), c.equal) << c.a.toStyledString() << " vs " << c.b.toStyledString();
    // The reversed pair catches a rule for mixed types that is handled for one operand order only.
    EXPECT_EQ(py_equal(c.b, c.a), c.equal) << "symmetry: " << c.b.toStyledString();
  }
}

TEST(PyCompare, SortsMixedListsLikeTheOriginal) {
  Json::Value list = J("[\"b\", 3, null, 2.5, \"a\", true, [1], {\"k\": 1}, -1, \"B\", false]");
  // The items are copied into a vector because std::stable_sort needs random access iterators,
  // which a Json::Value does not offer.
  std::vector<Json::Value> items(list.begin(), list.end());
  // py_less has to be a strict weak ordering over all kinds of value at once, since the sort may
  // compare any two items. False and True rank as 0 and 1 and so land between -1 and 2.5, while
  // 'B' (0x42) comes before 'a' (0x61).
  std::stable_sort(items.begin(), items.end(), py_less);
  Json::Value sorted(Json::arrayValue);
  for (auto& v : items) sorted.append(v);
  // null < numbers (bool by value, stable among equals) < maps < lists < texts by bytes
  EXPECT_EQ(py_repr(sorted), "[None, -1, False, True, 2.5, 3, {'k': 1}, [1], 'B', 'a', 'b']");
}

TEST(PyCompare, Table) {
  struct Case { Json::Value a, b; int sign; };
  const Case cases[] = {
      {J("1"), J("1.5"), -1},
      {J("2"), J("1.5"), 1},
      {J("-2"), J("-1.5"), -1},
      {J("1"), J("true"), 0},
      {J("\"10\""), J("\"9\""), -1},  // texts by bytes, not by number
      {J("\"ab\""), J("\"abc\""), -1},
      {J("[1, 2]"), J("[1, 3]"), -1},
      {J("[1, 2]"), J("[1]"), 1},
      {J("{\"a\": 1}"), J("{\"a\": 2}"), -1},
      {J("{\"z\": 1}"), J("{\"a\": 1, \"b\": 1}"), -1},  // smaller map first
      {J("null"), J("-1e300"), -1},
      {J("1e300"), J("{}"), -1},
      {Json::Value(kNaN), J("-1e300"), -1},
      {Json::Value(Json::UInt64(18446744073709551615ULL)), Json::Value(Json::Int64(INT64_MAX)), 1},
      {Json::Value(-kInf), Json::Value(Json::Int64(INT64_MIN)), -1},
      {Json::Value(0.5), Json::Value(Json::Int64(0)), 1},
      {Json::Value(-0.5), Json::Value(Json::Int64(0)), -1},
  };
  for (const Case& c : cases) {
    int got = py_compare(c.a, c.b);
    // Only the sign of the result counts: a return of 7 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << py_repr(c.a) << " vs " << py_repr(c.b);
    int back = py_compare(c.b, c.a);
    // Swapping the operands must flip the sign, and a tie must stay 0.
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << py_repr(c.b) << " vs " << py_repr(c.a);
  }
}

// Zero, null and empty values are false. A text is judged by its length and not its meaning, so
// "0" and "False" are true, as is a list whose only item is 0. NaN is true because it is not equal
// to zero.
TEST(PyTruth, Table) {
  struct Case { Json::Value v; bool truth; };
  const Case cases[] = {
      {J("null"), false}, {J("false"), false}, {J("0"), false}, {J("0.0"), false},
      {J("\"\""), false}, {J("[]"), false}, {J("{}"), false},
      {J("true"), true}, {J("-1"), true}, {J("0.001"), true}, {J("\"0\""), true},
      {J("\"False\""), true}, {J("[0]"), true}, {J("{\"\": null}"), true},
      {Json::Value(kNaN), true}, {Json::Value(Json::UInt64(1)), true},
  };
  for (const Case& c : cases) EXPECT_EQ(py_truth(c.v), c.truth) << py_repr(c.v);
}

// Texts may have blanks, tabs and newlines around them and are read as decimal even with leading
// zeros. Reals are cut toward zero: -450.9 gives -450, where rounding down would give -451. The
// magnitude of INT64_MIN is one more than INT64_MAX, so a parser that builds the positive number
// first and then negates it would overflow on that row.
TEST(PyInt, ConvertsAsTheOriginal) {
  struct Case { Json::Value v; std::int64_t want; };
  const Case cases[] = {
      {J("\"12\""), 12}, {J("\" 12 \""), 12}, {J("\"\\t-7\\n\""), -7}, {J("\"+3\""), 3},
      {J("\"007\""), 7}, {J("450.9"), 450}, {J("-450.9"), -450}, {J("true"), 1}, {J("false"), 0},
      {J("42"), 42}, {J("\"-9223372036854775808\""), INT64_MIN},
      {J("\"9223372036854775807\""), INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(py_int(c.v), c.want) << py_repr(c.v);
}

// A fraction is refused in a text, though a real such as 450.9 is accepted and cut. The range ends
// at 9223372036854775807: the next integer is refused both as text and as an unsigned value, and
// so is the real 1e19.
TEST(PyInt, RejectsWhatTheOriginalRejects) {
  const Json::Value bad[] = {
      J("\"1.5\""), J("\"\""), J("\"  \""), J("\"0x10\""), J("\"1 2\""), J("\"12a\""), J("\"+\""),
      J("\"--1\""), J("\"9223372036854775808\""), J("null"), J("[1]"), J("{}"),
      Json::Value(kNaN), Json::Value(kInf), Json::Value(1e19),
      Json::Value(Json::UInt64(9223372036854775808ULL)),
  };
  for (const Json::Value& v : bad) EXPECT_THROW(py_int(v), ValueError) << py_repr(v);
}

// A text too large for a double, such as 1e400, becomes infinity and is not an error.
TEST(PyFloat, ConvertsAsTheOriginal) {
  struct Case { const char* text; double want; };
  const Case cases[] = {
      {"1e3", 1000.0}, {" 1.5 ", 1.5}, {".5", 0.5}, {"5.", 5.0}, {"-2E-2", -0.02}, {"+0", 0.0},
      {"inf", kInf}, {"-Infinity", -kInf}, {"INF", kInf}, {"1e400", kInf}, {"12", 12.0},
  };
  for (const Case& c : cases) EXPECT_EQ(py_float(std::string(c.text)), c.want) << c.text;
  // NaN never equals itself, so these results cannot go through the EXPECT_EQ of the table.
  EXPECT_TRUE(std::isnan(py_float(std::string("nan"))));
  EXPECT_TRUE(std::isnan(py_float(std::string(" -NaN "))));
  EXPECT_EQ(py_float(J("true")), 1.0);
  EXPECT_EQ(py_float(J("7")), 7.0);
}

// Many of these would pass a bare strtod: it reads "0x1p3" as 8, accepts "nan(1)", and stops early
// in "1.5.2" after 1.5 and in "infinit" after "inf". The conversion therefore has to limit the
// syntax and insist that the whole text is used.
TEST(PyFloat, RejectsWhatTheOriginalRejects) {
  const char* bad[] = {"", " ", ".", "e5", "1e", "1e+", "0x1p3", "nan(1)", "1.5.2", "1,5",
                       "infinit", "--1", "1 e3", "abc"};
  for (const char* text : bad) EXPECT_THROW(py_float(std::string(text)), ValueError) << text;
  EXPECT_THROW(py_float(J("null")), ValueError);
  EXPECT_THROW(py_float(J("[]")), ValueError);
}

// Reals print with at most 12 significant digits: 1234567890123.0 has 13 and turns to exponent
// form, while 123456789012.0 fits and keeps its ".0". A text on its own prints bare, but inside a
// list or map it is quoted as py_repr() does.
TEST(PyStr, Table) {
  struct Case { Json::Value v; const char* want; };
  const Case cases[] = {
      {J("2.0"), "2.0"}, {J("0.1"), "0.1"}, {J("1e20"), "1e+20"}, {J("-0.0"), "-0.0"},
      {J("1234567890123.0"), "1.23456789012e+12"}, {J("123456789012.0"), "123456789012.0"},
      {J("0.30000000000000004"), "0.3"}, {J("1e-05"), "1e-05"}, {J("-3.25"), "-3.25"},
      {Json::Value(kInf), "inf"}, {Json::Value(-kInf), "-inf"}, {Json::Value(kNaN), "nan"},
      {J("5"), "5"}, {J("-2147483648"), "-2147483648"},
      {Json::Value(Json::UInt64(18446744073709551615ULL)), "18446744073709551615"},
      {J("true"), "True"}, {J("false"), "False"}, {J("null"), "None"},
      {J("\"it's\""), "it's"}, {J("\"\""), ""},
      {J("[\"a\", 1]"), "['a', 1]"}, {J("{\"k\": 2}"), "{'k': 2}"},
  };
  // The failure message shows the value through JsonCpp's own writer, so it does not depend on the
  // printing code under test.
  for (const Case& c : cases) EXPECT_EQ(py_str(c.v), c.want) << c.v.toStyledString();
}

// Map keys come out sorted, whatever their order in the input. A text is put in single quotes
// unless it holds a single quote and no double one; when it holds both, single quotes stay and the
// inner one is escaped. Control characters are escaped, but the two UTF-8 bytes of U+00E9 pass
// unchanged.
TEST(PyRepr, Table) {
  struct Case { Json::Value v; const char* want; };
  const Case cases[] = {
      {J("[\"a\", 1, null, true, 2.5]"), "['a', 1, None, True, 2.5]"},
      {J("{\"k\": 2, \"a\": [\"x\"]}"), "{'a': ['x'], 'k': 2}"},
      {J("{}"), "{}"}, {J("[]"), "[]"}, {J("[[], {}]"), "[[], {}]"},
      {J("\"it's\""), "\"it's\""}, {J("\"say \\\"hi\\\"\""), "'say \"hi\"'"},
      {J("\"both ' and \\\"\""), "'both \\' and \"'"},
      {J("\"a\\\\b\\n\\t\\u0001\""), "'a\\\\b\\n\\t\\x01'"},
      {J("\"\\u00e9\""), "'\xc3\xa9'"},
      // Reals in containers use the shortest round-trip form, not str()'s 12 digits.
      {J("[0.1, 0.30000000000000004, 1e16, 1e15, 2.0, 1e-05, 0.0001]"),
       "[0.1, 0.30000000000000004, 1e+16, 1000000000000000.0, 2.0, 1e-05, 0.0001]"},
      {J("[123456789.123]"), "[123456789.123]"},
  };
  for (const Case& c : cases) EXPECT_EQ(py_repr(c.v), c.want) << c.v.toStyledString();
}

// Bytes from 0x80 up are escaped here, unlike in py_repr(), because the input is raw bytes and not
// UTF-8 text.
TEST(PyBytesRepr, EscapesControlAndHighBytesAndPicksQuotes) {
  // The literal is split after \x01 because the hex escape would otherwise take in the A and B
  // that follow. The length 6 counts 0x01, A, B, 0xff, CR and LF.
  EXPECT_EQ(py_bytes_repr(std::string("\x01" "AB\xff\r\n", 6)), "'\\x01AB\\xff\\r\\n'");
  // The explicit length keeps the NUL, which would otherwise end the text and leave it empty.
  EXPECT_EQ(py_bytes_repr(std::string("\0", 1)), "'\\x00'");
  EXPECT_EQ(py_bytes_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_bytes_repr("'\""), "'\\'\"'");
  EXPECT_EQ(py_bytes_repr(""), "''");
}

}  // namespace
}  // namespace host
