; The QEMU board's exception entry points, one per vector 0-31 but 8, whose
; gate is a task gate to DoubleFaultTaskEntry (its slot in the table is 0).
; Each makes the frame alike, error code or not (a 0
; in its place), pushes the vector and goes on to ExceptionReport
; (Exceptions.cpp) on a stack of its own, with the address of the frame:
; vector, error code, EIP, CS, EFLAGS.

BITS 32
section .text

extern ExceptionReport
global ExceptionStubTable

%macro STUB 1
ExceptionStub%1:
%if (%1 >= 10 && %1 <= 14) || %1 = 17 || %1 = 21 || %1 = 29 || %1 = 30
%else
        push dword 0
%endif
        push dword %1
        jmp ExceptionCommon
%endmacro

%assign vector 0
%rep 32
%if vector <> 8
STUB %[vector]
%endif
%assign vector vector + 1
%endrep

ExceptionCommon:
        cld
        mov eax, esp
        mov esp, ExceptionStackTop              ; the faulting code's stack may be what failed
        push eax
        call ExceptionReport
.halt:
        cli
        hlt
        jmp .halt

; The double-fault task (Exceptions.cpp) starts here, on its own stack, which
; holds the error code the processor pushed. With paging on at the fault the
; task runs on the board's identity page directory; paging goes off before
; the report, as the board runs.
global DoubleFaultTaskEntry
extern DoubleFaultReport
DoubleFaultTaskEntry:
        cld
        mov eax, cr0
        and eax, 0x7FFFFFFF                     ; PG off
        mov cr0, eax
        call DoubleFaultReport                  ; its argument: the error code
.halt:
        cli
        hlt
        jmp .halt

section .rodata
align 4
ExceptionStubTable:
%assign vector 0
%rep 32
%if vector = 8
        dd 0
%else
        dd ExceptionStub%[vector]
%endif
%assign vector vector + 1
%endrep

section .bss
align 16
        resb 4096
ExceptionStackTop:
