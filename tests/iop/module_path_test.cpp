// Guest device paths, module keys and the module registry.
#include <gtest/gtest.h>

#include <vector>

#include "iop/core/module_path.h"
#include "iop/core/module_registry.h"

using namespace qorv::iop;

namespace {

// One input path and what parsing it must give. The key is derived from the parsed path, not from
// the raw text, so a wrong split shows up in both checks.
struct PathCase {
    const char* text;
    ModuleDeviceKind kind;
    const char* device;
    const char* path;
    const char* key;
};

class ParseModulePath : public ::testing::TestWithParam<PathCase> {};

// Three spellings are told apart: the device comes out in lower case, the path keeps its own case,
// and the key is the lower-cased last component without its extension.
// "CDROM0:\\IRX\\MCSERV.IRX;1" gives "cdrom0", then "IRX/MCSERV.IRX" with the leading separator
// and ";1" gone, then "mcserv".
TEST_P(ParseModulePath, SplitsDeviceAndKeepsTheGuestCase) {
    const PathCase& c = GetParam();
    const ModulePath p = parseModulePath(c.text);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.device, c.device);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(moduleKeyOf(p), c.key);
}

// A bare name falls back to cdrom0, but an empty text and the unlisted device "cdrom1:" yield kind
// None with empty strings. A drive letter keeps the whole text as the path, backslashes included.
// The endings ";1" and ";2" are dropped, while "A;" and "A;B" stay whole. ".irx" has nothing
// before its dot, so the key is the full name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseModulePath,
    ::testing::Values(
        PathCase{"CDROM0:\\IRX\\MCSERV.IRX;1", ModuleDeviceKind::Cdrom, "cdrom0", "IRX/MCSERV.IRX", "mcserv"},
        PathCase{"host:/a/b.irx", ModuleDeviceKind::Host, "host", "a/b.irx", "b"},
        PathCase{"HOST0:\\x", ModuleDeviceKind::Host, "host0", "x", "x"},
        PathCase{"host0:irx/Padman.irx", ModuleDeviceKind::Host, "host0", "irx/Padman.irx", "padman"},
        PathCase{"c:\\games\\mod.irx", ModuleDeviceKind::Native, "native", "c:\\games\\mod.irx", "mod"},
        PathCase{"cdrom1:foo", ModuleDeviceKind::None, "", "", ""},
        PathCase{"foo.irx", ModuleDeviceKind::Cdrom, "cdrom0", "foo.irx", "foo"},
        PathCase{"mc0:/SAVE;2", ModuleDeviceKind::Mc, "mc0", "SAVE", "save"},
        PathCase{"mc0:A;", ModuleDeviceKind::Mc, "mc0", "A;", "a;"},
        PathCase{"cdrom:A;B", ModuleDeviceKind::Cdrom, "cdrom", "A;B", "a;b"},
        PathCase{"rom0:SIO2MAN", ModuleDeviceKind::Rom, "rom0", "SIO2MAN", "sio2man"},
        PathCase{"mcserv", ModuleDeviceKind::Cdrom, "cdrom0", "mcserv", "mcserv"},
        PathCase{".irx", ModuleDeviceKind::Cdrom, "cdrom0", ".irx", ".irx"},
        PathCase{"//\\\\", ModuleDeviceKind::Cdrom, "cdrom0", "", ""},
        PathCase{"", ModuleDeviceKind::None, "", "", ""}));

// Ids are handed out upwards from 0x40000000, and a module is recognised by its key. The second
// load therefore finds the first record and raises its count to 2, and PADMAN still gets the very
// next id.
TEST(ModuleRegistry, RomModuleLoadedTwiceKeepsItsIdAndCountsBothLoads) {
    IopModuleRegistry r;
    const IopModuleLoadResult a = r.registerHle("rom0:SIO2MAN");
    const IopModuleLoadResult b = r.registerHle("rom0:SIO2MAN");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.moduleId, 0x40000000);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(b.moduleId, a.moduleId);
    EXPECT_EQ(r.modules().at(a.moduleId).loadCount, 2u);
    EXPECT_EQ(r.loadCount("sio2man"), 2u);
    EXPECT_EQ(r.registerHle("cdrom0:\\PADMAN.IRX;1").moduleId, 0x40000001);
}

// A name the registry does not know still returns ok, with -1 as both id and result, so callers
// have to look at the id to tell that nothing was registered.
TEST(ModuleRegistry, UnknownModulesAndExhaustedIdsFail) {
    IopModuleRegistry r;
    const IopModuleLoadResult unknown = r.registerHle("cdrom0:\\GAME.IRX");
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.moduleId, -1);
    EXPECT_EQ(unknown.result, -1);
    // INT32_MAX itself is still given out. The next new key fails instead of wrapping to a
    // negative id, and known keys are unaffected because they need no new id.
    r.setNextIdForTest(INT32_MAX);
    EXPECT_EQ(r.registerHle("sysmem").moduleId, INT32_MAX);
    EXPECT_EQ(r.registerHle("loadcore").moduleId, -1) << "no id left";
    EXPECT_EQ(r.registerHle("sysmem").moduleId, INT32_MAX) << "a known key keeps its id";
}

// Naming a provider enables nothing by itself; it only makes the module loadable. A service is
// enabled once one of its names has been loaded, so XMCSERV is enough although "mcserv" never was.
TEST(ModuleRegistry, ProvidersAreAcceptedAndEnableTheirNames) {
    IopModuleRegistry r;
    const std::vector<std::string_view> names = {"xmcserv", "dbcmserv"};
    r.setProviders(names);
    const std::vector<std::string_view> mc = {"mcserv", "xmcserv"};
    EXPECT_FALSE(r.isEnabled(mc));
    EXPECT_GT(r.registerHle("cdrom0:\\MODULES\\XMCSERV.IRX;1").moduleId, 0);
    EXPECT_TRUE(r.isEnabled(mc));
    EXPECT_TRUE(r.isEnabled({})) << "a service without module names is always enabled";
}

// Records are stored by id and counts by key. Loading id 3 twice replaces the record, whose own
// count stays 1, while the count for "game" reaches 2.
TEST(ModuleRegistry, PhysicalReloadOverwritesTheRecordButCountsTheKey) {
    IopModuleRegistry r;
    r.recordPhysical(3, "host0:irx/Game.irx");
    r.recordPhysical(3, "host0:irx/Game.irx");
    EXPECT_EQ(r.modules().at(3).name, "game");
    EXPECT_EQ(r.modules().at(3).loadCount, 1u);
    EXPECT_TRUE(r.modules().at(3).physical);
    EXPECT_EQ(r.loadCount("game"), 2u);
    r.recordPhysical(0, "host0:x.irx");
    EXPECT_EQ(r.modules().size(), 1u) << "ids below 1 are ignored";
}

// Loading replaces the registry's contents and does not merge them: the "libsd" registered in b
// beforehand has a count of 0 afterwards.
TEST(ModuleRegistry, StateRoundTripsAndABadPieceChangesNothing) {
    IopModuleRegistry a;
    a.registerHle("rom0:SIO2MAN");
    a.registerHle("mcserv");
    a.recordPhysical(2, "host0:Game.irx");
    std::vector<uint8_t> bytes = {0xEE};  // something before the piece
    a.saveState(bytes);

    IopModuleRegistry b;
    b.registerHle("libsd");
    // Starting at 1 skips the filler byte, which proves that the read follows the cursor and not
    // the start of the buffer.
    size_t cursor = 1;
    ASSERT_TRUE(b.loadState(bytes.data(), bytes.size(), cursor));
    EXPECT_EQ(cursor, bytes.size());
    EXPECT_EQ(b.nextId(), a.nextId());
    EXPECT_EQ(b.loadCount("mcserv"), 1u);
    EXPECT_EQ(b.loadCount("libsd"), 0u);
    EXPECT_TRUE(b.modules().at(2).physical);

    // Every truncation fails and leaves the registry and the cursor as they were.
    IopModuleRegistry c;
    c.registerHle("libsd");
    // A cut of 1 leaves no piece bytes at all, and the last cut lacks just one byte.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        size_t at = 1;
        ASSERT_FALSE(c.loadState(bytes.data(), cut, at)) << cut;
        EXPECT_EQ(at, 1u);
    }
    EXPECT_EQ(c.loadCount("libsd"), 1u);

    std::vector<uint8_t> badVersion = bytes;
    // Index 1 is the low byte of the piece's first word, behind the filler, so the version changes
    // from 1 to 2.
    badVersion[1] = 2;
    size_t at = 1;
    EXPECT_FALSE(c.loadState(badVersion.data(), badVersion.size(), at));
}

TEST(ModuleRegistry, StateCountsAndStringsAreBounded) {
    // Builds a piece by hand, with at most one record written whatever count is declared. The
    // record is a word, the length-prefixed name, a word and a byte.
    auto piece = [](uint32_t records, uint32_t nameLength) {
        std::vector<uint8_t> v;
        auto u32 = [&v](uint32_t x) {
            for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
        };
        u32(1);
        u32(0x40000000);
        u32(records);
        if (records) {
            u32(1);
            u32(nameLength);
            v.insert(v.end(), nameLength, 'a');
            u32(1);
            v.push_back(1);
        }
        u32(0);
        u32(0);
        return v;
    };
    IopModuleRegistry r;
    size_t at = 0;
    auto ok = piece(1, 4096);
    EXPECT_TRUE(r.loadState(ok.data(), ok.size(), at));
    at = 0;
    // All 4097 name bytes are present, so the length limit causes the refusal and not a short
    // buffer.
    auto longName = piece(1, 4097);
    EXPECT_FALSE(r.loadState(longName.data(), longName.size(), at));
    at = 0;
    auto many = piece(0x4001, 1);
    EXPECT_FALSE(r.loadState(many.data(), many.size(), at));
}

}  // namespace
