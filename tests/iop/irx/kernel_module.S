# IRX test module for the IOP kernel libraries: threads, semaphores, event flags, an
# interrupt handler, the hardware timers, the vertical blank and an RPC server with
# IOP-to-EE commands.
#
# Written without reordering so that every instruction is where it stands: the tests
# count IOP cycles (one per instruction, one per import call) from this listing. A call
# to a library is three cycles up to the handler (jal, its delay slot, the stub), and the
# caller resumes at the instruction after the delay slot.
        .set noreorder
        .set noat

#include "irx_macros.inc"

# Start: with an argument after the module name, the RPC server thread is made.
        .section .text.start, "ax"
        .globl _start
_start:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        slti    $t0, $a0, 2
        bne     $t0, $zero, 1f
        nop
        LA      $a0, t_rpc_server
        li      $a1, 10
        jal     make_thread
        move    $a2, $zero
1:      lw      $ra, 20($sp)
        move    $v0, $zero
        jr      $ra
        addiu   $sp, $sp, 24

        .text
# append(a0): log[log_index++] = a0. 12 cycles.
        .globl append
append:
        LA      $t0, log_index
        lw      $t1, 0($t0)
        nop
        sll     $t2, $t1, 2
        addiu   $t1, $t1, 1
        sw      $t1, 0($t0)
        LA      $t3, log
        addu    $t3, $t3, $t2
        jr      $ra
        sw      $a0, 0($t3)

# make_thread(a0 entry, a1 priority, a2 argument) -> thread id: created with a 2 KiB
# stack and started with the argument.
        .globl make_thread
make_thread:
        addiu   $sp, $sp, -48
        sw      $ra, 44($sp)
        sw      $a2, 40($sp)
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        sw      $a0, 24($sp)
        li      $t0, 0x800
        sw      $t0, 28($sp)
        sw      $a1, 32($sp)
        jal     CreateThread
        addiu   $a0, $sp, 16
        bltz    $v0, 1f
        sw      $v0, 36($sp)
        move    $a0, $v0
        lw      $a1, 40($sp)
        jal     StartThread
        nop
        lw      $v0, 36($sp)
1:      lw      $ra, 44($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 48

# Thread: append(a0), then end by returning.
        .globl t_log
t_log:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        jal     append
        nop
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# Thread: times[0] = system time; DelayThread(a0); times[2] = system time.
        .globl t_delay
t_delay:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        LA      $a0, times
        jal     GetSystemTime
        nop
        lw      $a0, 16($sp)
        jal     DelayThread
        nop
        LA      $a0, times + 8
        jal     GetSystemTime
        nop
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# Thread: times[0] = system time; WaitVblankStart (a0 = 0) or WaitVblankEnd (a0 != 0);
# times[2] = system time.
        .globl t_vblank
t_vblank:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        LA      $a0, times
        jal     GetSystemTime
        nop
        lw      $t0, 16($sp)
        nop
        bne     $t0, $zero, 1f
        nop
        jal     WaitVblankStart
        nop
        b       2f
        nop
1:      jal     WaitVblankEnd
        nop
2:      LA      $a0, times + 8
        jal     GetSystemTime
        nop
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# Thread: append(a0); SleepThread; append(a0 + 1).
        .globl t_sleeper
t_sleeper:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        jal     append
        nop
        jal     SleepThread
        nop
        lw      $a0, 16($sp)
        jal     append
        addiu   $a0, $a0, 1
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# Thread: WakeupThread(a0); append(0x77).
        .globl t_waker
t_waker:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        jal     WakeupThread
        nop
        jal     append
        li      $a0, 0x77
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# Thread: append(a0); ExitDeleteThread.
        .globl t_exit_delete
t_exit_delete:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        jal     append
        nop
        jal     ExitDeleteThread
        nop
        jal     append          # never reached
        li      $a0, 0xDEAD
        break

# Thread: WaitSema(sema_id); append(a0).
        .globl t_sema_waiter
t_sema_waiter:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        LA      $t0, sema_id
        lw      $a0, 0($t0)
        jal     WaitSema
        nop
        lw      $a0, 16($sp)
        jal     append
        nop
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# make_sema(a0 initial, a1 max) -> id, also kept in sema_id.
        .globl make_sema
make_sema:
        addiu   $sp, $sp, -40
        sw      $ra, 36($sp)
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        sw      $a0, 24($sp)
        sw      $a1, 28($sp)
        jal     CreateSema
        addiu   $a0, $sp, 16
        LA      $t0, sema_id
        sw      $v0, 0($t0)
        lw      $ra, 36($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 40

# signal_sema(): SignalSema(sema_id).
        .globl signal_sema
signal_sema:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        LA      $t0, sema_id
        lw      $a0, 0($t0)
        jal     SignalSema
        nop
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# make_flag(a0 initial bits) -> id, also kept in flag_id.
        .globl make_flag
make_flag:
        addiu   $sp, $sp, -40
        sw      $ra, 36($sp)
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        sw      $a0, 24($sp)
        jal     CreateEventFlag
        addiu   $a0, $sp, 16
        LA      $t0, flag_id
        sw      $v0, 0($t0)
        lw      $ra, 36($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 40

# set_flag(a0 bits): SetEventFlag(flag_id, a0). 13 cycles; also an interrupt handler.
        .globl set_flag
set_flag:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        move    $a1, $a0
        LA      $t0, flag_id
        lw      $a0, 0($t0)
        jal     SetEventFlag
        nop
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# wait_flag(a0 pattern, a1 mode) -> the wait's result, with the flag's bits in
# flag_result; appends the pattern word and then the result. A thread entry too: then
# a1 is 0 and the pattern word carries the mode in its upper half.
        .globl wait_flag
wait_flag:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        srl     $t1, $a0, 16
        or      $a2, $a1, $t1
        andi    $a1, $a0, 0xFFFF
        LA      $a3, flag_result
        LA      $t0, flag_id
        lw      $a0, 0($t0)
        jal     WaitEventFlag
        nop
        sw      $v0, 12($sp)
        jal     append
        lw      $a0, 16($sp)
        jal     append
        lw      $a0, 12($sp)
        lw      $v0, 12($sp)
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# hook_dma(a0 line, a1 bits): set_flag, with argument a1, becomes the handler of
# interrupt line a0, which is then enabled.
        .globl hook_dma
hook_dma:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        move    $a3, $a1
        LA      $a2, set_flag
        jal     RegisterIntrHandler
        li      $a1, 1
        jal     EnableIntr
        lw      $a0, 16($sp)
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# start_timer(a0 compare, a1 prescale) -> timer id: a 16-bit timer from the IOP clock
# with a compare handler (t_timer_handler, argument 0x55), set up and started.
        .globl start_timer
start_timer:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $a0, 24($sp)
        sw      $a1, 20($sp)
        li      $a0, 1
        li      $a1, 16
        jal     AllocHardTimer
        lw      $a2, 20($sp)
        bltz    $v0, 1f
        sw      $v0, 16($sp)
        move    $a0, $v0
        lw      $a1, 24($sp)
        LA      $a2, t_timer_handler
        jal     SetTimerHandler
        li      $a3, 0x55
        lw      $a0, 16($sp)
        li      $a1, 1
        li      $a2, 0
        jal     SetupHardTimer
        lw      $a3, 20($sp)
        lw      $a0, 16($sp)
        jal     StartHardTimer
        nop
        lw      $v0, 16($sp)
1:      lw      $ra, 28($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 32

# Timer handler: times[fires * 2] = system time (11 cycles after its entry),
# fires + 1, result = next_compare[fires] (0 stops the timer).
        .globl t_timer_handler
t_timer_handler:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        LA      $t0, fires
        lw      $t1, 0($t0)
        nop
        sll     $t2, $t1, 3
        LA      $a0, times
        jal     GetSystemTime
        addu    $a0, $a0, $t2
        LA      $t0, fires
        lw      $t1, 0($t0)
        nop
        sll     $t2, $t1, 2
        addiu   $t1, $t1, 1
        sw      $t1, 0($t0)
        LA      $t3, next_compare
        addu    $t3, $t3, $t2
        lw      $v0, 0($t3)
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# Thread: the RPC server of SID 0x5150: register, then the RPC loop.
        .globl t_rpc_server
t_rpc_server:
        addiu   $sp, $sp, -40
        sw      $ra, 36($sp)
        LA      $a0, server_data
        li      $a1, 0x5150
        LA      $a2, rpc_function
        LA      $a3, rpc_buffer
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        LA      $t0, rpc_queue
        jal     SifRegisterRpc
        sw      $t0, 24($sp)
        LA      $a0, rpc_queue
        jal     SifRpcLoop
        nop
        lw      $ra, 36($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 40

# RPC function (a0 function number, a1 buffer, a2 size): reply[0] = function number,
# reply[1] = the sum of the buffer's words, reply[2] = size; answers the reply.
        .globl rpc_function
rpc_function:
        move    $t0, $zero
        srl     $t1, $a2, 2
        beq     $t1, $zero, 2f
        nop
1:      lw      $t2, 0($a1)
        addiu   $t1, $t1, -1
        addu    $t0, $t0, $t2
        bne     $t1, $zero, 1b
        addiu   $a1, $a1, 4
2:      LA      $v0, rpc_reply
        sw      $a0, 0($v0)
        sw      $t0, 4($v0)
        jr      $ra
        sw      $a2, 8($v0)

# send_command(a0 command id, a1 EE address for the extra data) -> transfer id: a
# 32-byte packet (payload words 0x11111111 ... at +16) and 16 bytes of extra data.
        .globl send_command
send_command:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        LA      $t0, packet
        li      $t1, 0x11111111
        sw      $t1, 16($t0)
        li      $t1, 0x22222222
        sw      $t1, 20($t0)
        li      $t1, 0x33333333
        sw      $t1, 24($t0)
        li      $t1, 0x44444444
        sw      $t1, 28($t0)
        sw      $zero, 0($t0)
        sw      $zero, 4($t0)
        sw      $zero, 8($t0)
        sw      $zero, 12($t0)
        sw      $a1, 16($sp)
        li      $t1, 16
        sw      $t1, 20($sp)
        move    $a1, $t0
        li      $a2, 32
        LA      $a3, extra
        jal     SifSendCmd
        nop
        lw      $ra, 28($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 32

# send_unwritten(a0 command id, a1 packet address) -> the send's result for a
# 16-byte packet that IOP code may never have written.
        .globl send_unwritten
send_unwritten:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        li      $a2, 16
        jal     SifSendCmd
        move    $a3, $zero
        lw      $ra, 28($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 32

        IMPORTS "thbase", 0x0101
        STUB    CreateThread, 4
        STUB    StartThread, 6
        STUB    ExitDeleteThread, 9
        STUB    SleepThread, 24
        STUB    WakeupThread, 26
        STUB    DelayThread, 33
        STUB    GetSystemTime, 34
        IMPORTS_END
        IMPORTS "thsemap", 0x0101
        STUB    CreateSema, 4
        STUB    SignalSema, 6
        STUB    WaitSema, 8
        IMPORTS_END
        IMPORTS "thevent", 0x0101
        STUB    CreateEventFlag, 4
        STUB    SetEventFlag, 6
        STUB    WaitEventFlag, 10
        IMPORTS_END
        IMPORTS "timrman", 0x0103
        STUB    AllocHardTimer, 4
        STUB    SetTimerHandler, 20
        STUB    SetupHardTimer, 22
        STUB    StartHardTimer, 23
        IMPORTS_END
        IMPORTS "vblank", 0x0101
        STUB    WaitVblankStart, 4
        STUB    WaitVblankEnd, 5
        IMPORTS_END
        IMPORTS "intrman", 0x0102
        STUB    RegisterIntrHandler, 4
        STUB    EnableIntr, 6
        IMPORTS_END
        IMPORTS "sifcmd", 0x0101
        STUB    SifSendCmd, 12
        STUB    SifRegisterRpc, 17
        STUB    SifRpcLoop, 22
        IMPORTS_END

        .data
        .balign 16
        .globl log_index, log, times, sema_id, flag_id, flag_result, fires, next_compare
        .globl server_data, rpc_queue, rpc_buffer, rpc_reply, packet, extra
log_index:      .word 0
log:            .space 64
times:          .space 32
sema_id:        .word 0
flag_id:        .word 0
flag_result:    .word 0
fires:          .word 0
next_compare:   .word 500, 0, 0, 0
server_data:    .space 64
rpc_queue:      .space 64
rpc_buffer:     .space 64
rpc_reply:      .space 16
packet:         .space 32
extra:          .word 0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4, 0xD1D2D3D4
