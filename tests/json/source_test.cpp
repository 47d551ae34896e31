#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/param_names.h"
#include "json/source.h"

namespace tavrin::json {
namespace {

// A small record: a required u8 and an optional text that may also end the array early.
struct Pair {
  std::uint8_t n = 0;
  std::optional<std::string> name;
};

constexpr std::string_view kPairKeys[] = {"n", "name"};
constexpr RecordShape kPairShape{"Pair", kPairKeys, true, 0b10, 0b10};

ReadResult<Pair> read_pair(Source& source) {
  Pair pair;
  auto read = source.read_record(kPairShape, [&](std::size_t field, Source& value) -> ReadResult<void> {
    if (field == 0) return read_into(pair.n, read_u8(value));
    return read_into(pair.name, read_optional(value, read_string));
  });
  if (!read) return Unexpected(std::move(read).error());
  return pair;
}

struct Case {
  std::string text;
  std::string message;  // empty: reads
};

// A failure shows the case's texts, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "text " << tavrin::testing::quoted(c.text) << ", message " << tavrin::testing::quoted(c.message);
}

class TextRecord : public ::testing::TestWithParam<Case> {};

TEST_P(TextRecord, ReadsOrRefusesWithPosition) {
  auto pair = read_from_text(GetParam().text, read_pair);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(pair) << pair.error();
  } else {
    ASSERT_FALSE(pair) << GetParam().text;
    EXPECT_EQ(pair.error(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextRecord,
    ::testing::Values(
        Case{R"({"n":1})", ""},
        Case{R"([1])", ""},
        Case{R"( [1, null] )", ""},
        Case{R"({"n":1,"n":2})", "duplicate field `n` at line 1 column 10"},
        Case{R"({"x":1})", "unknown field `x`, expected `n` or `name` at line 1 column 4"},
        Case{R"({"x" :1})", "unknown field `x`, expected `n` or `name` at line 1 column 5"},
        Case{R"({})", "missing field `n` at line 1 column 2"},
        Case{"{ \"name\" : null\n}", "missing field `n` at line 2 column 1"},
        Case{R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
        Case{R"([1,"a",2])", "trailing characters at line 1 column 8"},
        Case{R"([1,"a",])", "trailing comma at line 1 column 8"},
        Case{R"({"n":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"},
        Case{R"({"n":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 7"},
        Case{R"({"n":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
        Case{R"({"n":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 8"},
        // Described by the double nearest to the written value.
        Case{R"({"n":2.5e33})", "invalid type: floating point `2.5e33`, expected u8 at line 1 column 11"},
        Case{R"({"n":9007199254740993e10})",
             "invalid type: floating point `9.007199254740994e25`, expected u8 at line 1 column 24"},
        Case{R"({"n":"7\n"})", "invalid type: string \"7\\n\", expected u8 at line 1 column 10"},
        Case{R"({"n":[1]})", "invalid type: sequence, expected u8 at line 1 column 5"},
        Case{R"({"n":1,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        Case{R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        Case{R"({"n":1} {})", "trailing characters at line 1 column 9"}),
    tavrin::testing::param_namer([](const Case& c) { return c.message.empty() ? "reads " + c.text : c.message; }));

TEST(ValueRecord, SeesSortedKeysAndNoPositions) {
  auto read = [](std::string_view text, bool set_aside = false) {
    const Value value = *parse(text);
    ValueSource source(value, set_aside);
    auto pair = read_pair(source);
    return pair ? std::string() : pair.error().text();
  };
  EXPECT_EQ(read(R"({"name":"a","n":1})"), "");
  EXPECT_EQ(read(R"({"n":1,"n":2})"), "");  // the parsed value kept the last one
  EXPECT_EQ(read(R"({"x":1})"), "unknown field `x`, expected `n` or `name`");
  EXPECT_EQ(read(R"({"name":5,"n":-1})"), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read(R"([])"), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(read(R"([1,"a",2])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"([1,"a",2])", true), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read(R"(null)"), "invalid type: null, expected struct Pair");
}

}  // namespace
}  // namespace tavrin::json
