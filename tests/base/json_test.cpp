/*
 * Checks the one-line JSON writer: which characters it escapes, and that key order follows the
 * container, sorted for json and as inserted for ordered_json.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tb {
namespace {

TEST(JsonCompact, EscapesHtmlCharactersAndSortsKeys) {
  nlohmann::json j = {{"z", 1}, {"a", "<b>&amp;</b>"}, {"m", {true, nullptr}}};
  EXPECT_EQ(JsonCompact(j),
            R"({"a":"\u003cb\u003e\u0026amp;\u003c/b\u003e","m":[true,null],"z":1})");
}

TEST(JsonCompact, OrderedKeepsInsertionOrder) {
  nlohmann::ordered_json j;
  j["path"] = "state/tessik.db";
  j["size"] = 3;
  j["mtime"] = -1;
  EXPECT_EQ(JsonCompact(j), R"({"path":"state/tessik.db","size":3,"mtime":-1})");
}

// The stray byte ff becomes U+FFFD, written as ef bf bd, while the valid c3 a9 passes unchanged.
TEST(JsonCompact, ReplacesInvalidUtf8AndEscapesLineSeparators) {
  nlohmann::json j = std::string("a\xff\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9");
  EXPECT_EQ(JsonCompact(j), "\"a\xef\xbf\xbd\\u2028\\u2029\xc3\xa9\"");
}

}  // namespace
}  // namespace tb
