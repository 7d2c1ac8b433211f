# The tone module's imports: thbase's threads and delay, and the sample's sound library.
        .set noreorder
        .text
        .align 2

#include "irx_macros.inc"

        IMPORTS thbase, 0x0101
        STUB CreateThread, 4
        STUB StartThread, 6
        STUB DelayThread, 33
        IMPORTS_END

        IMPORTS libsd, 0x0101
        STUB sceSdInit, 4
        STUB sceSdSetParam, 5
        STUB sceSdSetSwitch, 7
        STUB sceSdSetAddr, 9
        STUB sceSdVoiceTrans, 17
        STUB sceSdVoiceTransStatus, 19
        IMPORTS_END
