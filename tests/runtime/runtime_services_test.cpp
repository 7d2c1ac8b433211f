// PS2Runtime's IOP forwards, the IOP host binding and the VU1 kicks.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/ps2_runtime.h"
#include "vu/vector_unit.h"

TEST(IopHostBinding, InstallsAndRestoresAlsoWhenTheCallThrows) {
    auto rt = std::make_unique<PS2Runtime>();
    PS2IopHostAdapter& adapter = *rt->iopHostAdapter();
    uint8_t rdramA = 0, rdramB = 0;
    R5900Context ctxA{}, ctxB{};
    {
        IopHostBinding outer(adapter, &ctxA, &rdramA);
        const uint64_t outerSeq = adapter.boundToken();
        EXPECT_NE(outerSeq, 0u);
        try {
            IopHostBinding inner(adapter, &ctxB, &rdramB);
            EXPECT_EQ(adapter.boundRdram(), &rdramB);
            EXPECT_EQ(adapter.boundContext(), &ctxB);
            EXPECT_NE(adapter.boundToken(), outerSeq);
            throw std::runtime_error("IOP call failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(adapter.boundRdram(), &rdramA);
        EXPECT_EQ(adapter.boundContext(), &ctxA);
        EXPECT_EQ(adapter.boundToken(), outerSeq);
    }
    EXPECT_EQ(adapter.boundRdram(), nullptr);
    EXPECT_EQ(adapter.boundContext(), nullptr);
    EXPECT_EQ(adapter.boundToken(), 0u);
}

TEST(IopForwards, RpcCallIsStampedWithTheBindingToken) {
    auto rt = std::make_unique<PS2Runtime>();
    qorv::iop::IopRpcRequest request;
    R5900Context ctx{};
    rt->callIopServiceBySid(nullptr, &ctx, request);
    const uint64_t first = request.bindingToken;
    rt->callIopServiceBySid(nullptr, &ctx, request);
    EXPECT_NE(first, 0u);
    EXPECT_NE(request.bindingToken, first);
    // The binding ended with the call.
    EXPECT_EQ(rt->iopHostAdapter()->boundContext(), nullptr);
}

TEST(IopForwards, AdvanceKeepsTheEightToOneRemainder) {
    auto rt = std::make_unique<PS2Runtime>();
    rt->advanceIop(13);
    EXPECT_EQ(rt->iopCore()->iopCycles(), 1u);
    rt->advanceIop(3);  // 5 left over + 3 = one more IOP cycle
    EXPECT_EQ(rt->iopCore()->iopCycles(), 2u);
}

TEST(Vu1Kicks, TakeTheEnablesFromFbrstAndReportStopsInVpuStat) {
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->memory().initialize());
    // Every pair carries a T bit (upper word bit 27) and nothing else.
    uint8_t* micro = rt->memory().getVU1Code();
    for (uint32_t pair = 0; pair < 0x4000; pair += 8) micro[pair + 7] = 0x08;
    R5900Context& ctx = rt->bootContext();
    ctx.fbrst = (1u << 10);               // DE1 on, TE1 off
    ctx.vpuStat = 0xFFFFFFFFu & ~(3u << 9);  // other bits must survive
    rt->vu1().regs().stoppedByD = 1;
    rt->vu1StartFromVif(0x120, 4, 5);
    EXPECT_EQ(rt->vu1().regs().dBitEnable, 1);
    EXPECT_EQ(rt->vu1().regs().tBitEnable, 0);
    EXPECT_EQ(rt->vu1().regs().itop, 4u);
    EXPECT_EQ(rt->vu1().regs().top, 5u);
    // A start clears the stop flags; the context's VDS1/VTS1 bits mirror them.
    EXPECT_EQ(ctx.vpuStat & (3u << 9), 0u);
    EXPECT_EQ(ctx.vpuStat | (3u << 9), 0xFFFFFFFFu);

    ctx.fbrst = (1u << 11);  // TE1: the continued program stops on its next pair
    rt->vu1ContinueFromVif(6, 7);
    EXPECT_EQ(rt->vu1().regs().dBitEnable, 0);
    EXPECT_EQ(rt->vu1().regs().tBitEnable, 1);
    EXPECT_EQ(rt->vu1().regs().stoppedByT, 1);
    EXPECT_EQ(ctx.vpuStat & (3u << 9), 1u << 10);
}
