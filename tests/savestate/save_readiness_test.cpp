#include "savestate/save_readiness.h"

#include <gtest/gtest.h>

namespace {

// Each reason in the words of a direct save's error and of a request's "save blocked" line.
TEST(SaveReadiness, EachReasonHasItsTwoTexts) {
    struct Case {
        SaveReadiness r;
        const char* refusal;
        const char* blocked;
    };
    const Case cases[] = {
        {{SaveBlock::None, {}}, "", ""},
        {{SaveBlock::Busy, {}}, "active interrupt/callback in progress", "busy (interrupt/callback)"},
        {{SaveBlock::Movie, {}}, "disabled during FMV movie playback", "disabled during FMV"},
        {{SaveBlock::Writer, {}}, "Memory Card or file write in progress", "Memory Card write active"},
        {{SaveBlock::Extension, "ovl"}, "active hook transition (ovl)", "hook transition (ovl)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saveRefusalText(c.r), c.refusal);
        EXPECT_EQ(saveBlockedText(c.r), c.blocked);
    }
}

}  // namespace
