# Two HI16 of one symbol completed by a single LO16, with the low half of the address
# past 0x8000 so that the carry into the high half matters.
        .set noreorder
        .section .text.start, "ax"
        .globl _start
_start:
        lui     $t0, %hi(target)
        beq     $a0, $zero, 1f
        lui     $t1, %hi(target)
        lui     $t0, %hi(target)
1:      addiu   $v0, $t0, %lo(target)
        addiu   $v1, $t1, %lo(target)
        jr      $ra
        jal     _start
        .data
        .word   target, _start, 0
        .space  0x8000 - 12
target: .word   0x12345678
