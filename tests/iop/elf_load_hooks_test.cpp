/*
 * Checks how a loaded ELF's path is cut down to a file name and how that name, the entry point and
 * the CRC choose which registered hooks run. Hooks go into one registry shared by the process, and
 * each test hook appends its tag to `calls`, so the vector shows both which hooks ran and in what
 * order. The fixture empties the registry after each test, because the hooks point back into the
 * fixture object.
 */
#include "iop/elf_load_hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/ps2_runtime.h"

namespace {

TEST(PathFileName, TakesTheLastComponentAfterTheRoot) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Both kinds of slash count, even mixed, and a drive prefix is dropped without a slash after
    // it. When nothing follows the last separator the whole path comes back.
    const Case cases[] = {
        {"/games/quorvelle/PLIM.01E", "PLIM.01E"},
        {"D:\\ps2\\game\\SLUS_123.45", "SLUS_123.45"},
        {"D:/ps2\\game/BOOT.ELF", "BOOT.ELF"},
        {"BOOT.ELF", "BOOT.ELF"},
        {"C:BOOT.ELF", "BOOT.ELF"},
        {"C:\\", "C:\\"},        // nothing after the root: the whole path
        {"/", "/"},
        {"games/", "games/"},    // trailing separator: nothing after it
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, pathFileName(c.path)) << c.path;
}

class ElfLoadHooksTest : public ::testing::Test {
protected:
    void TearDown() override {
        ElfLoadHookRegistry& registry = elfLoadHookRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.hooks.clear();
    }
    void add(int tag, std::string name, uint32_t entry, uint32_t crc) {
        registerElfLoadHook(ElfLoadHook{std::move(name), entry, crc, [this, tag](PS2Runtime&) { calls.push_back(tag); }});
    }
    std::vector<int> calls;
};

TEST_F(ElfLoadHooksTest, MatchesNameCaseInsensitivelyAndOptionalEntryAndCrc) {
    add(1, "", 0, 0);
    add(2, "slus_123.45", 0, 0);
    add(3, "SLUS_123.4", 0, 0);      // a prefix is not a match
    add(4, "SLUS_123.45", 0x100008, 0);
    add(5, "SLUS_123.45", 0x100000, 0);
    add(6, "", 0, 0xDEADBEEF);
    add(7, "", 0, 0xDEADBEE0);
    // A hook without a function matches everything here and must be skipped, as calling an empty
    // `std::function` throws.
    registerElfLoadHook(ElfLoadHook{"", 0, 0, nullptr});

    auto runtime = std::make_unique<PS2Runtime>();
    runElfLoadHooks(*runtime, "D:\\ps2\\game\\SLUS_123.45", 0x100008, 0xDEADBEEF, true);
    // Hook 5 fails on the entry point and 7 on the CRC. The others run in the order they were
    // registered.
    EXPECT_EQ((std::vector<int>{1, 2, 4, 6}), calls);

    // A CRC that could not be computed matches no hook that asks for one.
    calls.clear();
    runElfLoadHooks(*runtime, "/x/slus_123.45", 0x100008, 0xDEADBEEF, false);
    EXPECT_EQ((std::vector<int>{1, 2, 4}), calls);
}

TEST_F(ElfLoadHooksTest, AHookAddedByAHookRunsFromTheNextCall) {
    auto runtime = std::make_unique<PS2Runtime>();
    registerElfLoadHook(ElfLoadHook{"", 0, 0, [this](PS2Runtime&) {
                                        calls.push_back(1);
                                        // Adds the second hook on the first run only, or the
                                        // second pass would register another one.
                                        if (calls.size() == 1) add(2, "", 0, 0);
                                    }});
    runElfLoadHooks(*runtime, "BOOT.ELF", 0, 0, true);
    EXPECT_EQ((std::vector<int>{1}), calls);
    runElfLoadHooks(*runtime, "BOOT.ELF", 0, 0, true);
    EXPECT_EQ((std::vector<int>{1, 1, 2}), calls);
}

}  // namespace
