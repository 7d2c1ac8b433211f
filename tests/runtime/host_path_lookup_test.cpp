#include "runtime/host_path_lookup.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct BelowRootCase {
    const char* root;
    const char* path;
    bool below;            // with the path's trailing separator dropped
    bool belowAsWritten;   // with it kept as an element of its own
    const char* relative;  // what relativeBelowRoot gives; empty when not below
};

void PrintTo(const BelowRootCase& c, std::ostream* os) { *os << '"' << c.root << "\" and \"" << c.path << '"'; }

class BelowRootTest : public testing::TestWithParam<BelowRootCase> {};

TEST_P(BelowRootTest, FollowsTheLexicalRule) {
    const BelowRootCase& c = GetParam();
    EXPECT_EQ(isStrictlyBelowRoot(c.root, c.path), c.below);
    EXPECT_EQ(isStrictlyBelowRoot(c.root, c.path, PathEnd::AsWritten), c.belowAsWritten);
    EXPECT_EQ(relativeBelowRoot(c.root, c.path), fs::path(c.relative));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BelowRootTest,
    testing::Values(
        BelowRootCase{"/cards/mc0", "/cards/mc0/save", true, true, "save"},
        BelowRootCase{"/cards/mc0", "/cards/mc0/a/b.bin", true, true, "a/b.bin"},
        // The root itself, however it is written, is not below itself.
        BelowRootCase{"/cards/mc0", "/cards/mc0", false, false, ""},
        BelowRootCase{"/cards/mc0/", "/cards/mc0", false, false, ""},
        BelowRootCase{"/cards/mc0", "/cards/mc0/.", false, true, ""},
        BelowRootCase{"/cards/mc0", "/cards/mc0/", false, true, ""},
        // A sibling whose name begins with the root's is beside it, not below.
        BelowRootCase{"/cards/mc0", "/cards/mc0x/save", false, false, ""},
        BelowRootCase{"/cards/mc0", "/cards/mc", false, false, ""},
        // Trailing separators on either side.
        BelowRootCase{"/cards/mc0/", "/cards/mc0/save", true, true, "save"},
        BelowRootCase{"/cards/mc0", "/cards/mc0/save/", true, true, "save"},
        BelowRootCase{"/cards/mc0//", "/cards/mc0//save//", true, true, "save"},
        // Lexical folding before the comparison.
        BelowRootCase{"/cards/mc0", "/cards/mc0/a/../b", true, true, "b"},
        BelowRootCase{"/cards/mc0", "/cards/mc0/../mc1/a", false, false, ""},
        BelowRootCase{"/cards/./mc0", "/cards/mc0/a", true, true, "a"},
        BelowRootCase{"/cards/mc0", "/cards", false, false, ""},
        BelowRootCase{"/", "/cards", true, true, "cards"},
        BelowRootCase{"/", "/", false, false, ""},
        // A relative path is never below an absolute root, nor the other way round.
        BelowRootCase{"/cards/mc0", "cards/mc0/a", false, false, ""},
        BelowRootCase{"cards/mc0", "/cards/mc0/a", false, false, ""},
        BelowRootCase{"cards/mc0", "cards/mc0/a", true, true, "a"},
        // Relative roots are compared element for element: a name in the current folder
        // is not below a folder reached through "..", nor below ".".
        BelowRootCase{"../mc0", "a", false, false, ""},
        BelowRootCase{"..", "../a", true, true, "a"},
        BelowRootCase{"..", "../..", false, false, ""},
        BelowRootCase{".", "a", false, false, ""}));

TEST(TrailingSeparator, DropsOnlyTheEmptyLastElement) {
    EXPECT_EQ(withoutTrailingSeparator("/cards/mc0/"), fs::path("/cards/mc0"));
    EXPECT_EQ(withoutTrailingSeparator("/cards/mc0"), fs::path("/cards/mc0"));
    EXPECT_EQ(withoutTrailingSeparator("mc0/"), fs::path("mc0"));
    EXPECT_EQ(withoutTrailingSeparator("/"), fs::path("/"));
    EXPECT_EQ(withoutTrailingSeparator(""), fs::path(""));
}

}  // namespace
