// The high-level RPC services against a recording host.
#include <gtest/gtest.h>

#include <memory>

#include "fake_iop_host.h"
#include "iop/core/iop_service.h"

using namespace qorv::iop;
using qorv::iop::test::FakeIopHost;

namespace {

// Fills a request from guest addresses and byte sizes. The tests pass address 0 to stand for a
// buffer that was not supplied.
IopRpcRequest call(uint32_t sid, uint32_t function, uint32_t send, uint32_t sendSize, uint32_t recv,
                   uint32_t recvSize) {
    IopRpcRequest r;
    r.sid = sid;
    r.function = function;
    r.sendAddr = send;
    r.sendSize = sendSize;
    r.recvAddr = recv;
    r.recvSize = recvSize;
    return r;
}

// Looks a statistic up by key. A missing key fails the test as well as returning 0, since
// otherwise a misspelt key would satisfy a check that expects 0.
uint64_t stat(const detail::IopService& s, const std::string& key) {
    std::vector<IopStat> stats;
    s.appendStats(stats);
    for (const IopStat& st : stats)
        if (st.key == key) return st.value;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the function goes on.
    ADD_FAILURE() << "no stat " << key;
    return 0;
}

// --- dbcman ---------------------------------------------------------------------------

constexpr uint32_t kDbcSid = 0x80001300u, kCheckVersion = 0x80001363u;

// A receive size in bytes and the number of whole words the version reply may fill in it.
struct VersionCase {
    uint32_t recvSize;
    uint32_t wordsWritten;
};

class DbcmanVersion : public ::testing::TestWithParam<VersionCase> {};

// The number of words is the receive size divided by 4, capped at 4: 7 bytes take 1 word, 64 take
// 4 and 3 take none. The 0xAAAAAAAA fill exposes a write past that, and the loop checks a fifth
// word to test the cap. A reply with no room is still handled, but counts as failed.
TEST_P(DbcmanVersion, WritesAtMostFourWordsThatFit) {
    FakeIopHost host;
    auto svc = detail::createDbcmanService(host);
    for (uint32_t i = 0; i < 8; ++i) host.setWord(0x1000 + 4 * i, 0xAAAAAAAAu);
    const IopRpcReply r = svc->handleRpc(call(kDbcSid, kCheckVersion, 0, 0, 0x1000, GetParam().recvSize));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.resultAddr, 0x1000u);
    EXPECT_FALSE(r.signalAlways);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(host.word(0x1000 + 4 * i), i < GetParam().wordsWritten ? 0x310u : 0xAAAAAAAAu) << i;
    EXPECT_EQ(stat(*svc, "failed_version_replies"), GetParam().wordsWritten ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DbcmanVersion,
                         ::testing::Values(VersionCase{8, 2}, VersionCase{16, 4}, VersionCase{64, 4},
                                           VersionCase{3, 0}, VersionCase{7, 1}));

// The log line is limited to the first query while the counter is not, so three queries leave one
// line and a count of 3.
TEST(Dbcman, LogsTheFirstVersionCheckOnceAndCountsEvery) {
    FakeIopHost host;
    auto svc = detail::createDbcmanService(host);
    for (int i = 0; i < 3; ++i) svc->handleRpc(call(kDbcSid, kCheckVersion, 0, 0, 0x1000, 4));
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].text, "[DBCMAN:HLE] check-version reply=0x310");
    EXPECT_EQ(host.logs[0].level, 1);
    EXPECT_EQ(stat(*svc, "version_queries"), 3u);
    svc->reset();
    svc->handleRpc(call(kDbcSid, kCheckVersion, 0, 0, 0x1000, 4));
    EXPECT_EQ(host.logs.size(), 2u) << "logged again after a reset";
}

// A receive address of 0 is answered before anything is counted or logged, whatever the size says.
// A foreign SID is reported as not handled, even with a function number this service knows.
TEST(Dbcman, NoReceiveBufferIsHandledWithoutCounting) {
    FakeIopHost host;
    auto svc = detail::createDbcmanService(host);
    const IopRpcReply r = svc->handleRpc(call(kDbcSid, kCheckVersion, 0, 0, 0, 16));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(stat(*svc, "version_queries"), 0u);
    EXPECT_TRUE(host.logs.empty());
    EXPECT_FALSE(svc->handleRpc(call(0x80000701u, kCheckVersion, 0, 0, 0x1000, 16)).handled) << "not its SID";
}

// Each of the 40 calls is handled, but the statistic counts log lines and not calls, so it stops
// at 32 with the log. Nothing is written to the receive buffer.
TEST(Dbcman, OtherFunctionsAreLoggedThirtyTwoTimes) {
    FakeIopHost host;
    auto svc = detail::createDbcmanService(host);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(svc->handleRpc(call(kDbcSid, 1, 0x20, 0x10, 0x1000, 16)).handled);
    EXPECT_EQ(host.logs.size(), 32u);
    EXPECT_EQ(host.logs[0].text, "[DBCMAN:stub] sid=0x80001300 rpc=0x1 send=0x20 sendSize=0x10 recv=0x1000 recvSize=0x10");
    EXPECT_EQ(stat(*svc, "unknown_rpc_logs"), 32u);
    EXPECT_TRUE(host.writes.empty());
    std::vector<IopStat> stats;
    svc->appendStats(stats);
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_EQ(stats[0].key, "reported_version");
    EXPECT_TRUE(stats[0].hex);
}

// --- libsd ----------------------------------------------------------------------------

TEST(LibSd, ForwardsTheCallAndAlwaysAnswersHandled) {
    FakeIopHost host;
    auto svc = detail::createLibSdService(host);
    // The function number and both buffers must reach the host unchanged, and the reply points at
    // the caller's receive buffer. The SID one lower, at the end of the test, is not accepted.
    const IopRpcReply r = svc->handleRpc(call(0x80000701u, 0x8010, 0x100, 64, 0x200, 16));
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.resultAddr, 0x200u);
    ASSERT_EQ(host.libsdCalls.size(), 1u);
    EXPECT_EQ(host.libsdCalls[0].function, 0x8010u);
    EXPECT_EQ(host.libsdCalls[0].send.address, 0x100u);
    EXPECT_EQ(host.libsdCalls[0].send.size, 64u);
    EXPECT_EQ(host.libsdCalls[0].receive.address, 0x200u);
    EXPECT_EQ(host.libsdCalls[0].receive.size, 16u);
    std::vector<IopStat> stats;
    svc->appendStats(stats);
    EXPECT_TRUE(stats.empty());
    EXPECT_FALSE(svc->handleRpc(call(0x80000700u, 0, 0, 0, 0, 0)).handled);
}

// --- mcserv ---------------------------------------------------------------------------

constexpr uint32_t kMcSid = 0x80000400u;
// The buffers lie 0x4000 bytes apart, so the longest request used here, 1044 bytes, cannot overlap
// the reply.
constexpr uint32_t kSend = 0x4000, kRecv = 0x8000;

// Runs the service against a recording host. The host is declared before the service, so it is
// destroyed after it and outlives the reference the service was created with.
class Mcserv : public ::testing::Test {
protected:
    void SetUp() override { svc = detail::createMcservService(host); }
    // A short request with the given words.
    void shortRequest(std::initializer_list<std::pair<int, uint32_t>> words) {
        // Words that are not listed keep their earlier values. Later requests in the same test
        // rely on this and set only what changes.
        for (auto [i, v] : words) host.setWord(kSend + 4 * i, v);
    }
    // Read as signed because errors are negative: 0xFFFFFFFB in guest memory is -5.
    int32_t result() const { return static_cast<int32_t>(host.word(kRecv)); }
    IopRpcReply run(uint32_t function, uint32_t sendSize, uint32_t recvSize = 4) {
        return svc->handleRpc(call(kMcSid, function, kSend, sendSize, kRecv, recvSize));
    }
    FakeIopHost host;
    std::unique_ptr<detail::IopService> svc;
};

// The first word is the card call's own result, here 7, followed by two version words. Function
// 254 writes up to three words as room allows, and no more even with 64 bytes; 0x70 writes just
// the first. With 3 bytes nothing is written, yet the card call is still made.
TEST_F(Mcserv, VersionAnswerLengthDependsOnNumberingAndRoom) {
    host.memcardResult = [](const IopMemcardRequest&) { return 7; };
    struct Case {
        uint32_t function, recvSize, words;
    } cases[] = {{254, 12, 3}, {254, 8, 2}, {254, 64, 3}, {0x70, 12, 1}, {254, 3, 0}};
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 4; ++i) host.setWord(kRecv + 4 * i, 0xEEEEEEEEu);
        host.memcardCalls.clear();
        EXPECT_TRUE(run(c.function, 0, c.recvSize).handled);
        const uint32_t expect[3] = {7, 0x205, 0x206};
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(host.word(kRecv + 4 * i), i < c.words ? expect[i] : 0xEEEEEEEEu) << c.function << " " << i;
        ASSERT_EQ(host.memcardCalls.size(), 1u);
        EXPECT_EQ(host.memcardCalls[0].operation, 0) << "the version query resets the cards";
    }
}

// Word 2 holds the flags. With 0x40 set, the request becomes operation 14 and its flags are passed
// as 0; otherwise it is operation 2 with the flags as given. The third argument is the address of
// byte 20, just behind the first five words. The second request reuses words 0 and 1 of the first.
TEST_F(Mcserv, OpenMakesADirectoryWhenFlagBit40IsSet) {
    shortRequest({{0, 1}, {1, 2}, {2, 0x40}});
    run(2, 1044);
    shortRequest({{2, 0x200}});
    run(0x71, 1044);
    ASSERT_EQ(host.memcardCalls.size(), 2u);
    const IopMemcardRequest& mk = host.memcardCalls[0];
    EXPECT_EQ(mk.operation, 14);
    EXPECT_EQ(mk.args[2], static_cast<int32_t>(kSend + 20));
    EXPECT_EQ(mk.args[3], 0) << "no flags";
    const IopMemcardRequest& open = host.memcardCalls[1];
    EXPECT_EQ(open.operation, 2);
    EXPECT_EQ(open.args[0], 1);
    EXPECT_EQ(open.args[1], 2);
    EXPECT_EQ(open.args[3], 0x200);
}

TEST_F(Mcserv, DirectoryListingNeedsNoCardCallButAReadableRequest) {
    // A value other than 0 is placed there first, so that reading 0 proves the service wrote its
    // answer.
    host.setWord(kRecv, 0x1234);
    run(13, 1044);
    EXPECT_EQ(result(), 0);
    EXPECT_TRUE(host.memcardCalls.empty());
    // One byte short of the 1044 this function requires, so it is refused with -5.
    run(13, 1043);
    EXPECT_EQ(result(), -5);
    run(18, 1044);
    EXPECT_EQ(result(), 0x400);
    run(20, 48);
    EXPECT_EQ(result(), 0);
    EXPECT_TRUE(host.memcardCalls.empty());
}

// Word 5 counts the bytes carried inside the request, word 3 the size of the rest and word 6 its
// address. The inline bytes start at offset 32 of a 48-byte request, so at most 16 fit. Here 16
// and then 100 bytes are written, and the result is 116.
TEST_F(Mcserv, SplitWriteSendsTheInlineBytesFirstAndAddsTheResults) {
    host.memcardResult = [](const IopMemcardRequest& r) { return r.args[2]; };  // bytes written
    shortRequest({{0, 3}, {3, 100}, {5, 16}, {6, 0x9000}});
    run(6, 48);
    ASSERT_EQ(host.memcardCalls.size(), 2u);
    EXPECT_EQ(host.memcardCalls[0].args[1], static_cast<int32_t>(kSend + 32));
    EXPECT_EQ(host.memcardCalls[0].args[2], 16);
    EXPECT_EQ(host.memcardCalls[1].args[1], 0x9000);
    EXPECT_EQ(host.memcardCalls[1].args[2], 100);
    EXPECT_EQ(result(), 116);

    host.memcardCalls.clear();
    shortRequest({{5, 17}});
    run(0x74, 48);
    ASSERT_EQ(host.memcardCalls.size(), 1u) << "17 inline bytes do not fit: one write";
    EXPECT_EQ(host.memcardCalls[0].args[1], 0x9000);

    // A negative first result ends the write; a negative size counts as 0.
    host.memcardCalls.clear();
    host.memcardResult = [](const IopMemcardRequest&) { return -4; };
    // 0xFFFFFFF0 is -16 as a signed size. The 8 inline bytes are tried first and fail, so the
    // second write is never made and the result is -4, not a sum.
    shortRequest({{3, 0xFFFFFFF0u}, {5, 8}});
    run(6, 48);
    EXPECT_EQ(host.memcardCalls.size(), 1u);
    EXPECT_EQ(result(), -4);
    host.memcardCalls.clear();
    // Without inline bytes only the main write is left, which shows its size of -16 arriving as 0.
    shortRequest({{5, 0}});
    run(6, 48);
    EXPECT_EQ(host.memcardCalls[0].args[2], 0);
}

// Function 1 clears 0xC0 bytes at the address in word 7, and 0x78 clears 0x40. Each check reads
// the last cleared word and the one after it, so an area too short or too long is caught. The card
// call receives that address and others derived from it, at offsets 4 and 0x90.
TEST_F(Mcserv, GetInfoZeroesTheAreaOfItsNumbering) {
    shortRequest({{1, 0}, {2, 1}, {7, 0x10000}});
    for (uint32_t i = 0; i < 0x100; i += 4) host.setWord(0x10000 + i, 0xFFFFFFFFu);
    run(1, 48);
    EXPECT_EQ(host.word(0x10000 + 0xBC), 0u);
    EXPECT_EQ(host.word(0x10000 + 0xC0), 0xFFFFFFFFu);
    const IopMemcardRequest& n = host.memcardCalls.back();
    EXPECT_EQ(n.operation, 1);
    EXPECT_EQ(n.args[2], 0x10000);
    EXPECT_EQ(n.args[3], 0x10004);
    EXPECT_EQ(n.args[4], 0x10090);

    // The area is filled again because the first call has already cleared part of it.
    for (uint32_t i = 0; i < 0x100; i += 4) host.setWord(0x10000 + i, 0xFFFFFFFFu);
    run(0x78, 48);
    EXPECT_EQ(host.word(0x10000 + 0x3C), 0u);
    EXPECT_EQ(host.word(0x10000 + 0x40), 0xFFFFFFFFu);
    EXPECT_EQ(host.memcardCalls.back().args[4], 0) << "the old numbering has no third address";

    // With address 0 nothing is cleared, and the derived addresses stay 0 too. Adding the offsets
    // regardless would hand the card call 4 and 0x90 as if they were real buffers.
    shortRequest({{7, 0}});
    host.zeroes.clear();
    run(1, 48);
    EXPECT_TRUE(host.zeroes.empty());
    EXPECT_EQ(host.memcardCalls.back().args[3], 0);
    EXPECT_EQ(host.memcardCalls.back().args[4], 0);
}

TEST_F(Mcserv, ArgumentsOfTheOtherActions) {
    // Word n holds n + 1, up to word 6, so an expected argument tells which word it came from. In
    // the row for function 5, the arguments 1, 7 and 4 come from words 0, 6 and 3.
    shortRequest({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 0}});
    struct Case {
        uint32_t function, sendSize;
        // The operation and its five arguments in order, t0 being the fifth. Arguments an
        // operation does not use must be 0.
        int32_t op, a0, a1, a2, a3, t0;
    } cases[] = {
        {3, 48, 3, 1, 0, 0, 0, 0},           {0x75, 48, 4, 1, 5, 6, 0, 0},
        {5, 48, 5, 1, 7, 4, 0, 0},           {10, 48, 7, 1, 0, 0, 0, 0},
        {0x77, 48, 12, 2, 3, 0, 0, 0},       {17, 48, 13, 2, 3, 0, 0, 0},
        {12, 1044, 8, 1, 2, kSend + 20, 5, 0}, {0x7C, 1044, 10, 1, 2, kSend + 20, 5, 3},
        {15, 1044, 11, 1, 2, kSend + 20, 0, 0},
    };
    for (const Case& c : cases) {
        host.memcardCalls.clear();
        run(c.function, c.sendSize);
        ASSERT_EQ(host.memcardCalls.size(), 1u) << c.function;
        const IopMemcardRequest& r = host.memcardCalls[0];
        EXPECT_EQ(r.operation, c.op) << c.function;
        const int32_t expect[5] = {c.a0, c.a1, c.a2, c.a3, c.t0};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[i], expect[i]) << c.function << " arg " << i;
    }
}

TEST_F(Mcserv, UnknownFunctionsAnswerMinus5AndAreLoggedThirtyTwoTimes) {
    for (int i = 0; i < 33; ++i) {
        // Cleared on each pass, so that every -5 is a fresh answer and not the one left by the
        // previous call.
        host.setWord(kRecv, 0);
        EXPECT_TRUE(run(0x7D, 48).handled);
        EXPECT_EQ(result(), -5);
    }
    EXPECT_EQ(host.logsAt(2), 32u);
    EXPECT_EQ(host.logs[0].text, "MCSERV unknown RPC sid=0x80000400 function=0x7d send=0x4000 size=0x30");
    // Further numbers without an action, among them the ends 0 and 255; they are refused without a
    // card call.
    for (uint32_t f : {0u, 7u, 11u, 19u, 255u}) {
        run(f, 48);
        EXPECT_EQ(result(), -5) << f;
    }
    // Has to come before the reset, which makes a card call of its own.
    EXPECT_TRUE(host.memcardCalls.empty());
    svc->reset();
    std::vector<IopStat> stats;
    svc->appendStats(stats);
    EXPECT_EQ(stats.at(0).value, 0u);
    EXPECT_EQ(host.memcardCalls.size(), 1u) << "reset resets the cards";
}

// A request of 47 bytes is one short of the 48 needed, and a send address of 0 counts as no
// request; both answer -5. If the receive buffer cannot hold the result, the call is still handled
// but writes nothing.
TEST_F(Mcserv, ShortOrMissingRequestsAndReceiveBuffers) {
    run(3, 47);
    EXPECT_EQ(result(), -5);
    EXPECT_EQ(svc->handleRpc(call(kMcSid, 3, 0, 48, kRecv, 4)).resultAddr, kRecv);
    EXPECT_EQ(result(), -5) << "no request";
    // Drops the writes of the two calls above, so the final check covers just the two calls
    // without room.
    host.writes.clear();
    EXPECT_TRUE(svc->handleRpc(call(kMcSid, 3, kSend, 48, kRecv, 3)).handled);
    // Four bytes from 0xFFFFFFFE run past the end of the 32-bit address range; the sum wraps to 2,
    // so comparing end addresses alone would not catch it.
    EXPECT_TRUE(svc->handleRpc(call(kMcSid, 3, kSend, 48, 0xFFFFFFFEu, 4)).handled);
    EXPECT_TRUE(host.writes.empty()) << "no room for the result";
}

}  // namespace
