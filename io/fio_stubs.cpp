/*
 * Serves the guest's file calls by translating guest addresses to host pointers and passing the
 * work to the runtime's file table. Each stub takes its arguments from the register context and
 * leaves its result there, with -1 for a failure. Successful reads and closes are also passed to
 * the VAG capture under the same descriptor. The sce calls forward to their fio counterparts,
 * except sceIoctl, which does its own work.
 */
#include "io/fio_stubs.h"

#include <algorithm>
#include <iostream>

#include "io/guest_file_table.h"
#include "io/rom_profile.h"
#include "io/vag_capture.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_strings.h"
#include "runtime/guest_stub.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

namespace {

constexpr uint32_t kGuestPathLimit = 4096;

// The host bytes of a guest buffer, shortened to the end of its memory region; null when
// the address does not translate.
uint8_t* guestBuffer(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t& length) {
    const StubAddress s = stubAddress(address);
    // A request for 100 bytes with 60 left in the region becomes 60, so a transfer can be shorter
    // than asked without being an error.
    length = std::min(size, s.run);
    // Asks for at least one byte so that a zero-length request still has its address checked.
    return stubHostPointer(rdram, s, std::max(length, 1u));
}

}  // namespace

namespace ps2_stubs {

void fioOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t pathAddress = argU32(ctx, 0);
    // Tested first, so an address that does not translate gives -1 without reaching the file
    // table.
    if (!stubHostPointer(rdram, pathAddress)) {
        std::cerr << "fioOpen error: Invalid path address" << std::endl;
        return setResultS32(ctx, -1);
    }
    const std::string path = cdvdReadGuestString(rdram, &runtime, pathAddress, kGuestPathLimit);
    setResultS32(ctx, runtime.fileTable().open(path, argU32(ctx, 1), guestFileRoots(getIoPathConfig()),
                                               runtime.romProfiles()));
}

void fioClose(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    const int32_t fd = argS32(ctx, 0);
    // A failed close keeps the descriptor's capture.
    if (runtime.fileTable().close(fd) < 0) return setResultS32(ctx, -1);
    vagCaptureOnClose(fd);
    setResultS32(ctx, 0);
}

void fioRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const int32_t fd = argS32(ctx, 0);
    const uint32_t address = argU32(ctx, 1);
    uint32_t length = 0;
    uint8_t* p = guestBuffer(rdram, address, argU32(ctx, 2), length);
    if (!p) {
        std::cerr << "fioRead error: Invalid buffer address for fd " << fd << std::endl;
        return setResultS32(ctx, -1);
    }
    // A zero length succeeds without consulting the file table, so the descriptor is not checked
    // in this case.
    if (length == 0) return setResultS32(ctx, 0);
    const int64_t n = runtime.fileTable().read(fd, p, length);
    if (n < 0) return setResultS32(ctx, -1);
    // Passes on only the n bytes actually read, together with the guest address they went to.
    vagCaptureOnRead(fd, p, static_cast<size_t>(n), address);
    setResultS32(ctx, static_cast<int32_t>(n));
}

void fioWrite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const int32_t fd = argS32(ctx, 0);
    uint32_t length = 0;
    const uint8_t* p = guestBuffer(rdram, argU32(ctx, 1), argU32(ctx, 2), length);
    if (!p) return setResultS32(ctx, -1);
    if (length == 0) return setResultS32(ctx, 0);
    const int64_t n = runtime.fileTable().write(fd, p, length);
    setResultS32(ctx, n < 0 ? -1 : static_cast<int32_t>(n));
}

void fioLseek(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    const int32_t fd = argS32(ctx, 0);
    // Widened with its sign, so a negative offset stays negative in the 64-bit seek.
    const int64_t offset = argS32(ctx, 1);
    const int32_t whence = argS32(ctx, 2);
    if (whence < 0 || whence > 2) {
        std::cerr << "fioLseek error: Invalid whence value " << whence << " for fd " << fd << std::endl;
        return setResultS32(ctx, -1);
    }
    const int64_t p = runtime.fileTable().seek(fd, offset, whence);
    if (p < 0) return setResultS32(ctx, -1);
    // The guest gets a signed 32-bit result, in which 0x80000000 would look like a negative error
    // code. The largest position it can be told is 0x7FFFFFFF.
    if (p >= 0x80000000LL) {
        std::cerr << "fioLseek warning: New position exceeds 32-bit for fd " << fd << std::endl;
        return setResultS32(ctx, -1);
    }
    setResultS32(ctx, static_cast<int32_t>(p));
}

void sceOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { fioOpen(rdram, ctx, runtime); }
void sceClose(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { fioClose(rdram, ctx, runtime); }
void sceRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { fioRead(rdram, ctx, runtime); }
void sceWrite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { fioWrite(rdram, ctx, runtime); }
void sceLseek(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) { fioLseek(rdram, ctx, runtime); }

void sceIoctl(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t request = argU32(ctx, 1);
    const uint32_t argument = argU32(ctx, 2);
    // Only request 1 with a nonzero argument has an effect: it clears the 32-bit word there. Other
    // requests return 0 untouched, and the descriptor is not examined.
    if (request == 1 && argument != 0) {
        uint8_t* word = guestToHostPointer(rdram, argument, 4);
        if (!word) return setResultS32(ctx, -1);
        std::fill_n(word, 4, uint8_t{0});
    }
    setResultS32(ctx, 0);
}

}  // namespace ps2_stubs
