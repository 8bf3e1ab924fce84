/*
 * Tests the table-driven reader for a nested mapping, apart from the real configuration records.
 * Read parses a text, hands the value of m to ReadMapping with the kKeys table, and returns the
 * filled Record or the error. The table ties each YAML key to a member of Record, whose type
 * decides what the value may look like.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tb::config::detail {
namespace {

// A mapping with a key of every kind, read through a table as the
// configuration's own mappings are.
struct Record {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  std::vector<std::string> Names;

  bool operator==(const Record&) const = default;
};

// A key with std::monostate has no member to fill; finding it in the text is an error that ends
// with the refusal text.
constexpr std::array<Key<Record>, 5> kKeys{{
    {.key = "name", .member = &Record::Name},
    {.key = "count", .member = &Record::Count},
    {.key = "on", .member = &Record::On},
    {.key = "names", .member = &Record::Names},
    {.key = "password", .member = std::monostate{}, .refusal = "hoort hier niet"},
}};

Result<Record> Read(const std::string& text) {
  Result<YAML::Node> root = yaml::Parse(text);
  if (!root) return Fail(root.error());
  // The const reference selects the lookup that cannot add a key to the tree.
  const YAML::Node& doc = *root;
  Record r;
  TB_TRY(ReadMapping<Record>(doc["m"], "m", kKeys, r));
  return r;
}

TEST(ReadMapping, EveryKind) {
  struct Case {
    std::string text;
    Record want;
  };
  // Unknown keys such as other are passed over, an unquoted 7 in a list of texts becomes "7", and
  // keys without a value leave the members as they were.
  const std::vector<Case> cases = {
      {"m:\n  name: a\n  count: -3\n  on: true\n  names: [x, 'y z', 7]\n  other: [1]\n",
       {"a", -3, true, {"x", "y z", "7"}}},
      {"m:\n  names:\n    - een\n    - twee\n  on: FALSE\n", {"", 0, false, {"een", "twee"}}},
      {"m:\n  name:\n  count:\n  on:\n  names:\n", {}},
      {"m:\n  names: []\n  count: !!int 5\n", {"", 5, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Record> got = Read(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadMapping, Errors) {
  struct Case {
    std::string text, message;
  };
  // A null inside a list is refused, although a null for the whole key is accepted.
  const std::vector<Case> cases = {
      {"m:\n  names: a\n", "regel 2: m.names: verwacht een lijst van teksten"},
      {"m:\n  names: {a: b}\n", "regel 2: m.names: verwacht een lijst van teksten"},
      {"m:\n  names:\n    - a\n    - [b]\n", "regel 4: m.names: verwacht een lijst van teksten"},
      {"m:\n  names: [a, ~]\n", "regel 2: m.names: verwacht een lijst van teksten"},
      {"m:\n  name: [a]\n", "regel 2: m.name: verwacht een tekst"},
      {"m:\n  count: 1.5\n", "regel 2: m.count: verwacht een geheel getal"},
      {"m:\n  on: 1\n", "regel 2: m.on: verwacht true of false"},
      {"m:\n  password: x\n", "regel 2: m.password hoort hier niet"},
      {"m: 3\n", "regel 1: m: verwacht regels van de vorm sleutel: waarde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Record> got = Read(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace tb::config::detail
