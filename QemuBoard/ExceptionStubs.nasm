; The QEMU board's exception entry points, one per vector 0-31. Each makes
; the frame alike, error code or not (a 0 in its place), pushes the vector
; and goes on to ExceptionReport (Exceptions.cpp) on a stack of its own, with
; the address of the frame: vector, error code, EIP, CS, EFLAGS.

BITS 32
section .text

extern ExceptionReport
global ExceptionStubTable

%macro STUB 1
ExceptionStub%1:
%if %1 = 8 || (%1 >= 10 && %1 <= 14) || %1 = 17 || %1 = 21 || %1 = 29 || %1 = 30
%else
        push dword 0
%endif
        push dword %1
        jmp ExceptionCommon
%endmacro

%assign vector 0
%rep 32
STUB %[vector]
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

section .rodata
align 4
ExceptionStubTable:
%assign vector 0
%rep 32
        dd ExceptionStub%[vector]
%assign vector vector + 1
%endrep

section .bss
align 16
        resb 4096
ExceptionStackTop:
