// The reader of outside JSON: nesting beyond the limit is refused by every
// entry point, at the limit accepted, and only real brackets count.
#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"
#include "util/json_read.hpp"

namespace {

std::string arrays(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` levels of {"k": ...} around a scalar.
std::string objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"k":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// A flat array of `n` members.
std::string wide(int n) {
  std::string s = "[0";
  for (int i = 1; i < n; ++i) s += ",0";
  return s + "]";
}

// Every reader gives the same verdict (the first-value reader with bytes
// after the value that it ignores).
void expectVerdict(const std::string& text, bool ok, int limit, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(util::jsonRead(text, limit).has_value(), ok);
  EXPECT_EQ(util::jsonReadOrdered(text, limit).has_value(), ok);
  EXPECT_EQ(!util::jsonParse(text, limit).is_discarded(), ok);
  EXPECT_EQ(!util::jsonParseOrdered(text, limit).is_discarded(), ok);
  EXPECT_EQ(util::jsonValid(text, limit), ok);
  EXPECT_EQ(util::jsonDecodeFirst(text + " trailing", limit).has_value(), ok);
}

TEST(JsonRead, DepthTable) {
  const int L = util::kJsonMaxDepth;
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", arrays(L), true},
      {"arrays one over", arrays(L + 1), false},
      {"objects at the limit", objects(L), true},
      {"objects one over", objects(L + 1), false},
      {"mixed at the limit", std::string(L / 2, '[') + objects(L / 2) + std::string(L / 2, ']'), true},
      {"mixed one over", std::string(L / 2, '[') + objects(L / 2 + 1) + std::string(L / 2, ']'), false},
      {"wide but shallow", wide(100000), true},
      {"many siblings at the limit", "[" + arrays(L - 1) + "," + arrays(L - 1) + "," + arrays(L - 1) + "]", true},
      {"brackets inside strings", "[" + std::string("\"") + std::string(5000, '[') + std::string(5000, '{') + "\"]",
       true},
      {"escaped quotes keep the string open", R"([")" + std::string("\\\"") + std::string(3000, '[') + R"(\\")" + "]",
       true},
      {"a key made of brackets", R"({")" + std::string(3000, '{') + R"(":1})", true},
      {"200,000 levels", arrays(200000), false},
      {"200,000 levels of objects", objects(200000), false},
      {"truncated deep input", std::string(200000, '['), false},
      {"truncated shallow input", "[[1,2", false},
      {"truncated string", R"(["abc)", false},
      {"closers first do not buy depth", std::string(1000, ']') + arrays(L + 1), false},
      {"not JSON", "{bad", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) expectVerdict(c.text, c.ok, L, c.what);
}

TEST(JsonRead, RefusalSaysWhy) {
  auto deep = util::jsonRead(arrays(util::kJsonMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), util::kJsonTooDeep);
  auto bad = util::jsonRead("[1,");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error(), util::kJsonTooDeep);
}

TEST(JsonRead, ValuesAndLimits) {
  auto v = util::jsonRead(R"( {"b":[1,{"c":"x"}],"a":true} )");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"][1]["c"], "x");
  // The ordered reader keeps the members as written.
  auto o = util::jsonReadOrdered(R"({"b":1,"a":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->begin().key(), "b");
  // The whole-text readers refuse trailing bytes; the first-value reader
  // ignores them.
  EXPECT_FALSE(util::jsonRead("[1] [2]"));
  EXPECT_FALSE(util::jsonValid("[1] [2]"));
  auto first = util::jsonDecodeFirst("[1] [2]");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json::array({1}));
  // Trailing bytes are not read, so their depth does not matter either.
  EXPECT_TRUE(util::jsonDecodeFirst("[1] " + std::string(200000, '[')));
  // A caller's own limit, and the allowance for our own documents.
  EXPECT_TRUE(util::jsonRead(arrays(3), 3));
  EXPECT_FALSE(util::jsonRead(arrays(4), 3));
  EXPECT_TRUE(util::jsonRead(arrays(util::kJsonOwnDocDepth), util::kJsonOwnDocDepth));
  EXPECT_FALSE(util::jsonRead(arrays(util::kJsonOwnDocDepth + 1), util::kJsonOwnDocDepth));
  // Scalars nest nothing.
  EXPECT_TRUE(util::jsonRead("\"x\"", 0));
  EXPECT_FALSE(util::jsonRead("[]", 0));
}

// A value at the limit survives everything recursive done with values: a
// copy, an encoding, a comparison.
TEST(JsonRead, AcceptedValuesAreSafeToWalk) {
  auto v = util::jsonRead(objects(util::kJsonOwnDocDepth), util::kJsonOwnDocDepth);
  ASSERT_TRUE(v);
  json copy = *v;
  EXPECT_EQ(copy, *v);
  EXPECT_EQ(util::jsonEncode(copy), objects(util::kJsonOwnDocDepth));
}

}  // namespace
