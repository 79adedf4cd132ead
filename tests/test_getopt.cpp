/*
 * Drives getopt one call at a time and checks what it returns and what it leaves in the caller's
 * GetOptBlock. Most inputs are rows of a table: one parameterized test builds argv from the row,
 * calls getopt once per expected step on the same block, and compares the warning after the last
 * step. Two separate tests cover an argument left over from an earlier call and an option byte
 * above 0x7F.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "getopt/getopt.h"

namespace {
// The texts keep their %c: the block carries the format itself, not a message with the letter
// filled in.
const char* const kIllegal = "WARNING: Illegal option was skipped: %c\n";
const char* const kMissing = "WARNING: Option requires an argument: %c\n";

struct Step {
    int result;
    // Read after the call. It moves on only when a word is used up: "-lt" gives 'l' at 1, then 't'
    // at 2.
    int optind;
    const char* optarg;  // expected optarg text, or nullptr
};

struct Case {
    const char* name;
    const char* optstring;
    std::vector<std::string> args;  // behind the program name
    std::vector<Step> steps;        // every call up to and including the first -1
    const char* warning;            // the warning left at the end
};

// What a failing case is called in the test output, instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GetOptTable : public ::testing::TestWithParam<Case> {};

TEST_P(GetOptTable, ScansAsExpected) {
    const Case& c = GetParam();
    std::vector<std::string> storage{"vumo"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings, so storage must be complete first; growing it later
    // could move short strings and leave argv dangling.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    char empty[] = "";
    // One block serves all steps, since the place inside a cluster has to survive from call to
    // call.
    GetOptBlock b{1, 0, nullptr, empty, nullptr};
    const int argc = static_cast<int>(storage.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        EXPECT_EQ(getopt(argc, argv.data(), c.optstring, &b), c.steps[i].result);
        EXPECT_EQ(b.optind, c.steps[i].optind);
        // A null expectation means optarg is not checked at this step, not that it must be null.
        if (c.steps[i].optarg != nullptr) {
            ASSERT_NE(b.optarg, nullptr);
            EXPECT_STREQ(b.optarg, c.steps[i].optarg);
        }
    }
    if (c.warning == nullptr) {
        EXPECT_EQ(b.warning, nullptr);
    } else {
        EXPECT_STREQ(b.warning, c.warning);
    }
}

// '?' is itself listed here, so a returned '?' can be a valid option; only the warning tells it
// from an illegal one.
const char* const kDriver = "ptfshmlnadg?";
const char* const kArg = "lo:";
// The leading colon silences both warnings and turns a missing argument's '?' into ':'.
const char* const kQuiet = ":lo:";

// With "-lo" "file", 'l' leaves the index at 1, then 'o' takes the next word and moves it to 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetOptTable,
    ::testing::Values(
        Case{"none", kDriver, {}, {{-1, 1, nullptr}}, nullptr},
        Case{"cluster", kDriver, {"-lt"}, {{'l', 1, nullptr}, {'t', 2, nullptr}, {-1, 2, nullptr}}, nullptr},
        Case{"separate", kDriver, {"-l", "-t"}, {{'l', 2, nullptr}, {'t', 3, nullptr}, {-1, 3, nullptr}}, nullptr},
        Case{"lone dash", kDriver, {"-"}, {{-1, 1, nullptr}}, nullptr},
        Case{"double dash", kDriver, {"--", "-l"}, {{-1, 2, nullptr}}, nullptr},
        Case{"double dash word", kDriver, {"--foo", "-l"}, {{-1, 2, nullptr}}, nullptr},
        Case{"operand", kDriver, {"foo", "-l"}, {{-1, 1, nullptr}}, nullptr},
        Case{"dash inside cluster", kDriver, {"-l-t"}, {{'l', 1, nullptr}, {-1, 1, nullptr}}, nullptr},
        Case{"illegal", kDriver, {"-x"}, {{'?', 2, nullptr}, {-1, 2, nullptr}}, kIllegal},
        Case{"illegal in cluster", kDriver, {"-xl"}, {{'?', 1, nullptr}, {'l', 2, nullptr}}, kIllegal},
        Case{"question mark is listed", kDriver, {"-?"}, {{'?', 2, nullptr}}, nullptr},
        Case{"colon never accepted", kDriver, {"-:"}, {{'?', 2, nullptr}}, kIllegal},
        Case{"colon listed still rejected", kArg, {"-:"}, {{'?', 2, nullptr}}, kIllegal},
        Case{"warning stays", kDriver, {"-x", "-l"}, {{'?', 2, nullptr}, {'l', 3, nullptr}, {-1, 3, nullptr}}, kIllegal},
        Case{"attached argument", kArg, {"-ofile"}, {{'o', 2, "file"}, {-1, 2, nullptr}}, nullptr},
        Case{"separate argument", kArg, {"-o", "file"}, {{'o', 3, "file"}, {-1, 3, nullptr}}, nullptr},
        Case{"argument looks like option", kArg, {"-o", "-l"}, {{'o', 3, "-l"}, {-1, 3, nullptr}}, nullptr},
        Case{"cluster then argument", kArg, {"-lo", "file"}, {{'l', 1, nullptr}, {'o', 3, "file"}}, nullptr},
        Case{"missing argument", kArg, {"-o"}, {{'?', 2, nullptr}, {-1, 2, nullptr}}, kMissing},
        Case{"missing argument quiet", kQuiet, {"-o"}, {{':', 2, nullptr}}, nullptr},
        Case{"illegal quiet", kQuiet, {"-x"}, {{'?', 2, nullptr}}, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest wants unique names of letters, digits and underscores, so "lone dash" runs as
        // "lone_dash"; two names differing only in punctuation would clash.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(GetOpt, MissingArgumentKeepsEarlierOptarg) {
    char a0[] = "vumo", a1[] = "-oone", a2[] = "-o";
    char* argv[] = {a0, a1, a2, nullptr};
    char empty[] = "";
    GetOptBlock b{1, 0, nullptr, empty, nullptr};
    EXPECT_EQ(getopt(3, argv, kArg, &b), 'o');
    // Nothing follows the last "-o", so optarg still holds "one" from the call before: callers
    // must look at the result first.
    EXPECT_EQ(getopt(3, argv, kArg, &b), '?');
    EXPECT_STREQ(b.optarg, "one");
    EXPECT_EQ(b.optind, 3);
}

TEST(GetOpt, HighByteComesBackSignWidened) {
    char a0[] = "vumo", a1[] = "-\xE9";
    char* argv[] = {a0, a1, nullptr};
    char empty[] = "";
    GetOptBlock b{1, 0, nullptr, empty, nullptr};
    // 0xE9 comes back as -23, not 233, even where plain char is unsigned.
    EXPECT_EQ(getopt(2, argv, "\xE9", &b), static_cast<signed char>('\xE9'));
    EXPECT_LT(b.optopt, 0);
}
}  // namespace
