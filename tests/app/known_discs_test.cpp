/*
 * Checks disc lookup by exact key and the window title built from a boot file's name, with small
 * tables made on the spot and with the built-in one.
 */
#include "app/known_discs.h"

#include <gtest/gtest.h>

namespace {

// Four rows give a size of three, because the repeated key keeps its first title and adds no
// entry.
TEST(KnownDiscs, FirstRowWinsAndLookupIsExact) {
    KnownDiscTable table{{"ABCD-12345", "First"}, {"ABCD-12345", "Second"}, {"?", "Unknown"}, {"abcd-00001", "Lower"}};
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.lookup("ABCD-12345"), "First");
    EXPECT_EQ(table.lookup("abcd-12345"), std::nullopt);
    EXPECT_EQ(table.lookup("ABCD-1234"), std::nullopt);
}

TEST(KnownDiscs, WindowTitle) {
    // "abcd_123.45" finds the key "ABCD-12345": upper case, '_' turned into '-', the dot dropped.
    // The "?" row is no catch-all for unmatched names.
    KnownDiscTable table{{"ABCD-12345", "Some Game (Europe)"}, {"abcd-00001", "Lower"}, {"?", "Never"}};
    EXPECT_EQ(buildWindowTitle("abcd_123.45", table), "Brisendal | Some Game (Europe) | abcd_123.45");
    EXPECT_EQ(buildWindowTitle("ABCD_123.45", table), "Brisendal | Some Game (Europe) | ABCD_123.45");
    // A key written in lower case in the table never matches: keys are upper-cased first.
    EXPECT_EQ(buildWindowTitle("abcd_000.01", table), "Brisendal | abcd_000.01");
    EXPECT_EQ(buildWindowTitle("other.elf", table), "Brisendal | other.elf");
}

TEST(KnownDiscs, BuiltInTableNamesTheDefaultBootFile) {
    EXPECT_EQ(buildWindowTitle("PLIM.01E"), "Brisendal | Quorvelle (Europe) | PLIM.01E");
    EXPECT_EQ(KnownDiscTable::builtIn().lookup("?"), "Quorvelle (Prototype)");
}

}  // namespace
