#include "config/yamlread.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace tb::config::yaml {
namespace {

TEST(YamlQuoting, WhatReadsAsSomethingElse) {
  struct Case {
    std::string text;
    bool typed;  // a plain scalar would not read back as this string
  };
  const Case cases[] = {
      // null, booleans and the merge and value keys
      {"", true},
      {"~", true},
      {"null", true},
      {"NULL", true},
      {"nULL", false},
      {"y", true},
      {"No", true},
      {"TRUE", true},
      {"tRUE", false},
      {"off", true},
      {"<<", true},
      {"=", true},
      {"==", false},
      // integers in every base
      {"0", true},
      {"-30", true},
      {"+1_000", true},
      {"0b1_01", true},
      {"0b", false},
      {"0b12", false},
      {"-0o17", true},
      {"0o8", false},
      {"0x1F_a", true},
      {"0xg", false},
      {"_1", false},
      // floats
      {"1.", true},
      {".5", true},
      {"._5", false},
      {"-1.5e3", true},
      {"1_0.0_1E+10", true},
      {"1e", false},
      {"1e+", false},
      {".", false},
      {"e3", false},
      {"1.5.6", false},
      {"-.inf", true},
      {".Inf", true},
      {".iNF", false},
      {".NaN", true},
      {"-.nan", false},
      // base 60
      {"1:20", true},
      {"-190:20:30.15", true},
      {"1:5:59", true},
      {"1:60", false},
      {"1:123", false},
      {"1:", false},
      {":20", false},
      {"0.0.0.0:8080", false},
      {std::string(100000, '1') + ":80", false},
      {std::string(100000, '1') + ":59", true},
      // time stamps: a date at the start is enough
      {"2024-01-02", true},
      {"2024-1-2", true},
      {"2024-1-2T10:00:00Z", true},
      {"2020-01-01:" + std::string(40000, 'a'), true},
      {"2024-123-1", false},
      {"2024-01-", false},
      {"202-01-01", false},
      {"2024-01-02\nx", false},
      // ordinary text
      {"abc", false},
      {":9090", false},
      {"http://b.lan:8080", false},
      {"7d", false},
      {"héé", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(ReadsAsNonString(c.text), c.typed);
  }
}

// What is written reads back as it was given, or is not written at all.
TEST(YamlWriting, ReadsBackOrRefuses) {
  struct Case {
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"http://bücher.example:8080", true},
      {"  blanks around ", true},
      {"30", true},
      {"a: b # c", true},
      {"http://x/\xff", false},  // not UTF-8: the emitter would change it
      {"caf\xc3", false},        // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.value));
    Result<std::string> text = EmitStringMap({{"public_url", c.value}});
    ASSERT_EQ(text.has_value(), c.written);
    if (!c.written) continue;
    Result<YAML::Node> back = Parse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["public_url"].Scalar(), c.value);
  }
  EXPECT_FALSE(EmitStringMap({{"\xfe", "x"}}));
}

}  // namespace
}  // namespace tb::config::yaml
