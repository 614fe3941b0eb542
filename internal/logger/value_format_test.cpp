/*
 * Checks the plain text forms FormatValues produces: texts, numbers, flags, lists, sorted tables,
 * absent values, types with their own `log_text`, error codes, float notation and
 * control-character escapes.
 */
#include "internal/logger/value_format.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <unordered_map>

namespace rc::logger {
namespace {

struct Secretive {
  std::string name;
};
// Found by argument-dependent lookup because it sits in the same namespace as Secretive.
std::string log_text(const Secretive& s) { return "{" + s.name + "}"; }

TEST(FormatValues, PlainTextForms) {
  EXPECT_EQ(FormatValues(), "[]");
  EXPECT_EQ(FormatValues(std::string(" started"), 42, -7LL, true, false), "[ started 42 -7 true false]");
  EXPECT_EQ(FormatValues(std::vector<int>{1, 2, 3}), "[[1 2 3]]");
  EXPECT_EQ(FormatValues(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "[map[a:1 b:2]]");
  // Entries of an unordered map are sorted by their text form, so the output order does not depend
  // on hashing.
  EXPECT_EQ(FormatValues(std::unordered_map<int, bool>{{2, true}, {1, false}}), "[map[1:false 2:true]]");
  EXPECT_EQ(FormatValues(std::optional<int>{}, nullptr), "[<nil> <nil>]");
  EXPECT_EQ(FormatValues(Secretive{"x"}), "[{x}]");
  EXPECT_EQ(FormatValues(std::make_error_code(std::errc::no_such_file_or_directory)),
            "[No such file or directory]");
}

TEST(FormatValues, FloatsInShortestForm) {
  // 123456 has exponent 5 and 0.0001 has exponent -4, so both stay fixed; 1e6 (exponent 6) and
  // 2.5e-7 switch to exponent form.
  EXPECT_EQ(FormatValues(5.0, 0.5, 123456.0, 1e6, 2.5e-7, 0.0001), "[5 0.5 123456 1e+06 2.5e-07 0.0001]");
}

TEST(FormatValues, ControlCharactersCannotStartANewLine) {
  // CR, LF and 0x01 become escapes, while the tab is kept as it is.
  EXPECT_EQ(FormatValues(std::string("a\r\nb"), std::string("c\x01" "d\te")), "[a\\r\\nb c\\x01d\te]");
}

}  // namespace
}  // namespace rc::logger
