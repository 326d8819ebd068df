#include "TestsOfFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {
namespace {

constexpr std::string_view kOption = "--tests-of=";

std::string_view BaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// gtest's own pattern language: '*' any run, '?' one character.
bool Glob(std::string_view pat, std::string_view s) {
    // Backtracks on the last '*' only: star remembers its pattern position and mark the text
    // position where it began absorbing. On a mismatch the star takes one more character and
    // matching resumes after it. For "a*c" against "abbc", the '*' takes nothing, then "b", then
    // "bb", until "c" matches and the pattern ends.
    size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
            ++p;
            ++i;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

bool AnyOf(std::string_view patterns, std::string_view name) {
    while (!patterns.empty()) {
        const auto colon = patterns.find(':');
        // Patterns are separated by ':'. The last one runs to the end, which substr with npos
        // covers, and an empty list matches nothing.
        if (Glob(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) break;
        patterns.remove_prefix(colon + 1);
    }
    return false;
}

// "POSITIVE-NEGATIVE", as gtest reads --gtest_filter.
bool PassesFilter(std::string_view filter, std::string_view name) {
    // "Foo.*-Foo.Slow" gives the positive part "Foo.*" and the negative part "Foo.Slow". An empty
    // positive part accepts every name, and an absent negative part rejects none.
    const auto dash = filter.find('-');
    const std::string_view pos = filter.substr(0, dash);
    const std::string_view neg = dash == std::string_view::npos ? std::string_view() : filter.substr(dash + 1);
    return (pos.empty() || AnyOf(pos, name)) && !AnyOf(neg, name);
}

} // namespace

bool SelectTestsOfFile(int* argc, char** argv) {
    std::string file;
    int out = 1;
    // argv is compacted in place, keeping argv[0] and the other arguments in order. With several
    // --tests-of options the last one counts, and the array is re-terminated with nullptr.
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, kOption.size()) == kOption) {
            file = arg.substr(kOption.size());
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    argv[out] = nullptr;
    if (file.empty()) return true;

    // Read after InitGoogleTest, so it already holds any --gtest_filter from the command line.
    const std::string given = GTEST_FLAG_GET(filter);
    std::string filter;
    int ofFile = 0;
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& info = *suite.GetTestInfo(t);
            // Only the base name of each test's source file is compared. The option therefore
            // names a file like "Foo.cpp", and same-named sources in different folders are all
            // selected.
            if (BaseName(info.file()) != file) continue;
            // Counted before filtering, so a file with no tests is told apart from one whose tests
            // are all filtered out.
            ++ofFile;
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (!PassesFilter(given, name)) continue;
            if (!filter.empty()) filter += ':';
            filter += name;
        }
    }
    if (ofFile == 0) {
        std::fprintf(stderr, "%s: no tests are defined in %s\n", argv[0], file.c_str());
        return false;
    }
    // Nothing of the file passes the given filter: a pattern that matches no test.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
    return true;
}

int RunTests(int* argc, char** argv) {
    ::testing::InitGoogleTest(argc, argv);
    if (!SelectTestsOfFile(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}

} // namespace kvtest
