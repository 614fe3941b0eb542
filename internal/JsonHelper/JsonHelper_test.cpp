/*
 * Checks the compact writer's escapes and number forms, and the builder's record conversion, Set
 * chaining and misuse, each against exact output text.
 */
#include "internal/JsonHelper/JsonHelper.hpp"

#include <gtest/gtest.h>

#include <array>

namespace rc::jsonhelper {
namespace {

struct Rec {
  std::string B;
  int A = 0;
};
// to_json lists B before A, so sorted output proves that the keys were reordered.
void to_json(nlohmann::json& j, const Rec& r) { j = nlohmann::json{{"B", r.B}, {"A", r.A}}; }

TEST(JsonWriter, StringsAndNumbersInPeerForm) {
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\\n\r\t\x01", R"("q\"\\\n\r\t\u0001")"},
      {"\xe2\x80\xa8 ok \xc3\xa9", "\"\\u2028 ok \xc3\xa9\""},
      {"bad \xff\xc3", R"("bad \ufffd\ufffd")"},
      {5.0, "5"},
      {-0.5, "-0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {12345678901234567ULL, "12345678901234567"},
      {nlohmann::json::array({1, true, nullptr}), "[1,true,null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteCompact(c.in), c.want) << c.in.dump();
}

TEST(JsonHelper, FromRecordSortsKeysAndWritesWholeNumbers) {
  EXPECT_EQ(JsonHelper::From(Rec{"x", 5}).Marshal(), R"({"A":5,"B":"x"})");
}

TEST(JsonHelper, SetAddsReplacesListsAndNests) {
  auto h = JsonHelper::From(Rec{"x", 5});
  // Set("D") with no values changes nothing, so D never appears.
  h.Set("A", 7).Set("C", 1, std::string("two"), false).Set("D");
  auto inner = JsonHelper::From(Rec{"<in>", 1});
  h.Set("N", inner);
  EXPECT_EQ(h.Marshal(), R"({"A":7,"B":"x","C":[1,"two",false],"N":{"A":1,"B":"\u003cin\u003e"}})");
}

TEST(JsonHelper, ArrayModeAndMisuse) {
  auto a = JsonHelper::From(std::array<int, 3>{1, 2, 3});
  // Index 5 lies outside the three elements, and a text key needs object mode, so both calls only
  // log.
  a.Set(1, std::string("b")).Set(5, 1).Set("key", 1);
  EXPECT_EQ(a.Marshal(), R"([1,"b",3])");
  // 42 is neither an object nor an array, so the builder writes null.
  EXPECT_EQ(JsonHelper::From(42).Marshal(), "null");
}

}  // namespace
}  // namespace rc::jsonhelper
