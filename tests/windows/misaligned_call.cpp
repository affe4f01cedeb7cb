// SPDX-License-Identifier: MIT
#include "misaligned_call.h"

#if defined(_WIN32) && !defined(_WIN64)
// cdecl: fn at [ebp+8], args at [ebp+12], count at [ebp+16].
asm(R"(
    .text
    .globl _misaligned_call_words
_misaligned_call_words:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 8(%ebp), %eax
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %edx
    movl %esp, %ebx
    subl %edx, %ebx
    andl $-16, %ebx
    subl $4, %ebx
    movl %ebx, %esp
    movl %esp, %edi
    cld
    rep movsl
    call *%eax
    leal -12(%ebp), %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret

    .globl _stack_pointer_at_entry
_stack_pointer_at_entry:
    movl %esp, %eax
    xorl %edx, %edx
    ret
)");
#endif
