# IRX test module for the CD library: a read whose completion callback sets the event
# flag that the caller waits on, and thin calls of the search and the special call.
        .set noreorder
        .set noat

#include "irx_macros.inc"

        .section .text.start, "ax"
        .globl _start
_start:
        jr      $ra
        move    $v0, $zero

        .text
# cd_callback(a0 reason): keeps the reason and its gp, then sets bit 1 of flag_id.
        .globl cd_callback
cd_callback:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        LA      $t0, cb_reason
        sw      $a0, 0($t0)
        sw      $gp, 4($t0)
        LA      $t0, flag_id
        lw      $a0, 0($t0)
        jal     SetEventFlag
        li      $a1, 1
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24

# read_and_wait(a0 lsn, a1 sectors, a2 buffer) -> the wait's result: makes the flag,
# sets the callback, reads (read_result) and waits for bit 1 (flag_result).
        .globl read_and_wait
read_and_wait:
        addiu   $sp, $sp, -48
        sw      $ra, 44($sp)
        sw      $a0, 32($sp)
        sw      $a1, 36($sp)
        sw      $a2, 40($sp)
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        sw      $zero, 24($sp)
        jal     CreateEventFlag
        addiu   $a0, $sp, 16
        LA      $t0, flag_id
        sw      $v0, 0($t0)
        LA      $a0, cd_callback
        jal     CdCallback
        nop
        lw      $a0, 32($sp)
        lw      $a1, 36($sp)
        lw      $a2, 40($sp)
        jal     CdRead
        addiu   $a3, $sp, 28
        LA      $t0, read_result
        sw      $v0, 0($t0)
        LA      $t0, flag_id
        lw      $a0, 0($t0)
        li      $a1, 1
        move    $a2, $zero
        LA      $a3, flag_result
        jal     WaitEventFlag
        nop
        lw      $ra, 44($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 48

# search(a0 record, a1 name) and special(a0 code, a1 parameter): the library's own
# answers.
        .globl search, special
search:
        j       CdSearchFile
        nop
special:
        j       CdSC
        nop

        IMPORTS "cdvdman", 0x0101
        STUB    CdRead, 6
        STUB    CdSearchFile, 10
        STUB    CdCallback, 37
        STUB    CdSC, 50
        IMPORTS_END
        IMPORTS "thevent", 0x0101
        STUB    CreateEventFlag, 4
        STUB    SetEventFlag, 6
        STUB    WaitEventFlag, 10
        IMPORTS_END

        .data
        .balign 16
        .globl flag_id, flag_result, read_result, cb_reason, cb_gp, name, record
flag_id:        .word 0
flag_result:    .word 0
read_result:    .word 0
cb_reason:      .word 0
cb_gp:          .word 0
name:           .asciz "cdrom0:\\DATA\\FILE.BIN;1"
        .balign 4
record:         .space 32
