// The OSD configuration words: defaults from the host's time zone, normalisation, the
// byte-wise second word and the bad-address reports.
#include <ctime>

#include "kernel/osd_config.h"
#include "tests/kernel/kernel_call_fixture.h"

using namespace kcalltest;

// Exercises the four kernel calls that read and write the two configuration words, 75 and 74 for
// the first, 111 and 110 for the second, through direct calls on thread 1. The configuration is
// global to the process, so it is reset before and after each test. Its defaults depend on the
// host's TZ and are worked out after a reset, when first needed; a test therefore sets its zone
// before its first call.
class OsdConfigTest : public KernelCallFixture {
protected:
    void SetUp() override {
        KernelCallFixture::SetUp();
        ps2_syscalls::resetOsdConfig();
        bootCurrent();
    }
    void TearDown() override {
        ps2_syscalls::resetOsdConfig();
        KernelCallFixture::TearDown();
        tzset();  // the fixture's environment guard has put TZ back
    }
    // The C library keeps its own copy of the zone rules, so changing the variable takes effect
    // reliably only after tzset.
    void zone(const char* tz) {
        env_.set("TZ", tz);
        tzset();
    }
};

TEST_F(OsdConfigTest, DefaultsPackTheHostTimeZoneOffset) {
    struct Case {
        const char* tz;
        uint32_t word;
    } cases[] = {{"XXX-1", 0x07812011}, {"XXX5", 0xDA812011}, {"UTC0", 0x00012011}, {"XXX-17:45", 0x7FE12011}, {"XXX17:45", 0x80012011}};
    for (const Case& c : cases) {
        ps2_syscalls::resetOsdConfig();
        zone(c.tz);
        put32(rdram(), 0x100000, 0);
        EXPECT_EQ(result(75, 0x100000), 0);
        EXPECT_EQ(get32(rdram(), 0x100000), c.word) << c.tz;
    }
}

TEST_F(OsdConfigTest, SecondWordImageIsWrittenByteByByte) {
    zone("XXX-1");
    put32(rdram(), 0x100000, 0xAAAAAAAA);
    EXPECT_EQ(result(111, 0x100000, 2), 0);
    EXPECT_EQ(get32(rdram(), 0x100000), 0xAAAA0000u) << "only the two low bytes";
    EXPECT_EQ(result(111, 0x100001, 8), 0) << "bytes need no alignment";
    EXPECT_EQ(get32(rdram(), 0x100001), 0x01010000u) << "four bytes at most";
    put32(rdram(), 0x100010, 0xDEAD);
    EXPECT_EQ(result(111, 0x100010, 0), 0);
    EXPECT_EQ(get32(rdram(), 0x100010), 0xDEADu);
}

TEST_F(OsdConfigTest, SetOsdConfigParamNormalisesTheWord) {
    zone("UTC0");
    struct Case {
        uint32_t in, stored;
    } cases[] = {{0x00002006, 0x00002000}, {0x0000A002, 0x00002002}, {0x12344000, 0x12344000}, {0xFFFFFFFF, 0xFFFF3FF9}};
    for (const Case& c : cases) {
        put32(rdram(), 0x100000, c.in);
        EXPECT_EQ(result(74, 0x100000), 0);
        EXPECT_EQ(result(75, 0x100004), 0);
        EXPECT_EQ(get32(rdram(), 0x100004), c.stored) << std::hex << c.in;
    }
}

TEST_F(OsdConfigTest, SecondWordWriteUpdatesVersionAndLanguage) {
    zone("XXX-1");
    const uint8_t bytes[4] = {0x05, 0x70, 0x02, 0x03};
    std::memcpy(rdram() + 0x100000, bytes, 4);
    EXPECT_EQ(result(110, 0x100000, 4), 0);
    EXPECT_EQ(result(75, 0x100010), 0);
    // Against the default 0x07812011, version (bits 13 to 15) goes from 1 to 2 and language (bits
    // 16 to 20) from 1 to 3; the offset and the low bits stay.
    EXPECT_EQ(get32(rdram(), 0x100010), 0x07834011u) << "version 2 and language 3 from the second word";
    EXPECT_EQ(result(111, 0x100020, 4), 0);
    EXPECT_EQ(get32(rdram(), 0x100020), 0x03027005u);
    EXPECT_EQ(ps2_syscalls::osdConfigRecord().config2, 0x03027005u);

    // Two bytes: version and language stay those of the configuration word.
    const uint8_t two[2] = {0x01, 0x00};
    std::memcpy(rdram() + 0x100030, two, 2);
    EXPECT_EQ(result(110, 0x100030, 2), 0);
    EXPECT_EQ(result(75, 0x100010), 0);
    EXPECT_EQ(get32(rdram(), 0x100010), 0x07834011u);
}

TEST_F(OsdConfigTest, BadAddressesAreReportedAndChangeNothing) {
    zone("UTC0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(result(74, 0x1FFFFFE), -1);
    EXPECT_EQ(result(75, 0x10000000), -1);
    // Memory ends at 0x2000000. The byte-wise calls fail at the first byte past it and report that
    // byte's address, whereas the word calls report the address they were given.
    EXPECT_EQ(result(111, 0x1FFFFFE, 4), -1);
    EXPECT_EQ(result(110, 0x1FFFFFF, 2), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "PS2 SetOsdConfigParam error: Invalid parameter address: 0x1fffffe\n"
              "PS2 GetOsdConfigParam error: Invalid parameter address: 0x10000000\n"
              "PS2 GetOsdConfigParam2 error: Invalid parameter address: 0x2000000\n"
              "PS2 SetOsdConfigParam2 error: Invalid parameter address: 0x2000000\n");
    EXPECT_EQ(rdram()[0x1FFFFFE], 0x00) << "the bytes before the bad one are written";
    EXPECT_EQ(ps2_syscalls::osdConfigRecord().config2, 0x1010000u) << "a refused write changes nothing";
}
