#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures/param_names.h"
#include "json/value.h"

namespace tavrin::json {
namespace {

struct Refusal {
  std::string text;
  std::string message;
};

// A failure shows the case's texts, not its bytes.
void PrintTo(const Refusal& r, std::ostream* out) {
  *out << "text " << tavrin::testing::quoted(r.text) << ", message " << tavrin::testing::quoted(r.message);
}

class ParseRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ParseRefuses, WithMessageAndPosition) {
  auto value = parse(GetParam().text);
  ASSERT_FALSE(value) << GetParam().text;
  EXPECT_EQ(value.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseRefuses,
    ::testing::Values(
        Refusal{"", "EOF while parsing a value at line 1 column 0"},
        Refusal{" \n ", "EOF while parsing a value at line 2 column 1"},
        Refusal{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Refusal{"{} x", "trailing characters at line 1 column 4"},
        Refusal{"{}{}", "trailing characters at line 1 column 3"},
        Refusal{"[1,]", "trailing comma at line 1 column 4"},
        Refusal{"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
        Refusal{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refusal{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refusal{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Refusal{"{1:2}", "key must be a string at line 1 column 2"},
        Refusal{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        Refusal{"[", "EOF while parsing a list at line 1 column 1"},
        Refusal{"[1,", "EOF while parsing a value at line 1 column 3"},
        Refusal{"{", "EOF while parsing an object at line 1 column 1"},
        Refusal{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Refusal{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Refusal{"tru", "EOF while parsing a value at line 1 column 3"},
        Refusal{"trux", "expected ident at line 1 column 4"},
        Refusal{"[nul]", "expected ident at line 1 column 5"},
        Refusal{"x", "expected value at line 1 column 1"},
        Refusal{"01", "invalid number at line 1 column 2"},
        Refusal{"-", "EOF while parsing a value at line 1 column 1"},
        Refusal{"-a", "invalid number at line 1 column 2"},
        Refusal{"1.", "EOF while parsing a value at line 1 column 2"},
        Refusal{"1.e5", "invalid number at line 1 column 3"},
        Refusal{"1e", "EOF while parsing a value at line 1 column 2"},
        Refusal{"1e+x", "invalid number at line 1 column 4"},
        Refusal{"1e400", "number out of range at line 1 column 5"},
        Refusal{"-1e309", "number out of range at line 1 column 6"},
        Refusal{"1e99999999999", "number out of range at line 1 column 12"},
        Refusal{"1.7976931348623159e308", "number out of range at line 1 column 22"},
        Refusal{"\"\\x\"", "invalid escape at line 1 column 3"},
        Refusal{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        Refusal{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Refusal{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Refusal{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Refusal{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Refusal{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Refusal{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Refusal{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        Refusal{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},          // overlong
        Refusal{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate
        Refusal{"[\"\\n\xE2\x82\"]", "invalid unicode code point at line 1 column 7"}),  // cut short
    tavrin::testing::param_namer([](const Refusal& r) { return r.message; }));

TEST(Parse, NestsAtMost127Levels) {
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  auto deep = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error(), "recursion limit exceeded at line 1 column 636");
}

TEST(Parse, NumbersKeepTheirKind) {
  auto v = parse(R"([0, 18446744073709551615, 18446744073709551616, -9223372036854775808,
                     -9223372036854775809, -0, 1.5, 1E2, 2.5e-3])");
  ASSERT_TRUE(v) << v.error();
  const Array& a = *v->as_array();
  EXPECT_EQ(a[0].as_u64(), 0u);
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[2].kind(), Value::Kind::floating);
  EXPECT_EQ(a[2].as_f64(), 18446744073709551616.0);
  EXPECT_EQ(a[3].as_i64(), INT64_MIN);
  EXPECT_EQ(a[4].kind(), Value::Kind::floating);
  EXPECT_EQ(a[5].kind(), Value::Kind::floating);
  EXPECT_TRUE(std::signbit(*a[5].as_f64()));
  EXPECT_EQ(a[6].as_f64(), 1.5);
  EXPECT_EQ(a[7].as_f64(), 100.0);
  EXPECT_EQ(a[7].as_u64(), std::nullopt);
  EXPECT_EQ(a[8].as_f64(), 0.0025);
}

TEST(Parse, DecimalsBecomeTheNearestDouble) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"2.5e33", 2.5e33},
      {"9007199254740993e10", 9.007199254740994e25},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Exactly halfway between 1 and the next double, then just above it.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999", 0.0},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    ASSERT_EQ(v->kind(), Value::Kind::floating) << c.text;
    EXPECT_EQ(*v->as_f64(), c.value) << c.text;
    EXPECT_EQ(std::signbit(*v->as_f64()), std::signbit(c.value)) << c.text;
  }
}

TEST(Parse, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*(*v)[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(*(*v)[1].as_string(), "é€😀");
  EXPECT_EQ(*(*v)[2].as_string(), "é€😀");
}

TEST(Parse, ObjectsKeepTheLastOfARepeatedKeyInKeyOrder) {
  auto v = parse(R"({"b": 1, "a": 2, "b": 3, "B": 4})");
  ASSERT_TRUE(v) << v.error();
  std::string keys;
  for (const auto& [key, member] : *v->as_object()) keys += key;
  EXPECT_EQ(keys, "Bab");
  EXPECT_EQ((*v)["b"].as_u64(), 3u);
  EXPECT_TRUE((*v)["missing"].is_null());
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(Parse, AcceptsWhiteSpaceAroundTheValue) {
  auto v = parse(" \t\r\n{ \"a\" : [ 1 , true , null ] } \n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, Value(Object{{"a", Array{1, true, nullptr}}}));
}

// Every parameterized suite of this program.
TEST(ParameterizedCases, AreNamedAndPrintedReadably) { tavrin::testing::expect_readable_parameterized_cases(); }

}  // namespace
}  // namespace tavrin::json
