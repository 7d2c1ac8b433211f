// The guest file table's rule for paths below a root folder.
#include <gtest/gtest.h>

#include "io/guest_file_table.h"

namespace {

TEST(GuestFileTablePaths, RelativePathsMustStayBelowTheirRoot) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a/../b", true},   {"DATA/FILE.BIN", true}, {"./x", true},     {"a/b/../../c", true},
        {"../x", false},    {"a/../../x", false},    {"/etc/passwd", false}, {"..", false},
        {"a/./../..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GuestFileTable::isRelativePathSafe(c.path), c.safe) << c.path;
}

}  // namespace
