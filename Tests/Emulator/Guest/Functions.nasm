; 32-bit cdecl functions for the emulator tests, each UINT32 f(UINT32), run in
; the bench's flat protected mode. Loaded at its org.

        bits    32
        org     0x10000

CR0_PG          equ 1 << 31
CR4_PSE         equ 1 << 4

AddOne:
        mov     eax, [esp + 4]
        inc     eax
        ret

ReturnAddress:
        mov     eax, [esp]
        ret

; Uses every callee-saved register and gives each back.
UsesCalleeSaved:
        push    ebp
        push    ebx
        push    esi
        push    edi
        mov     ebp, esp
        mov     ebx, 1
        mov     esi, 2
        mov     edi, 3
        sub     esp, 64
        mov     eax, [ebp + 20]
        lea     eax, [eax + ebx * 4]
        add     eax, esi
        add     eax, edi
        mov     esp, ebp
        pop     edi
        pop     esi
        pop     ebx
        pop     ebp
        ret

; Each breaks one thing the caller relies on.
ClobbersEbx:
        mov     ebx, 0x1BAD
        ret
ClobbersEsi:
        xor     esi, esi
        ret
ClobbersEdi:
        dec     edi
        ret
ClobbersEbp:
        mov     ebp, esp
        ret
PopsItsArgument:
        ret     4
ChangesDs:
        mov     ax, 0x20                ; the bench's 16-bit data segment
        mov     ds, ax
        ret
LeavesDirectionSet:
        std
        ret
LoadsItsOwnIdt:
        lidt    [OwnIdtr]
        ret

Forever:
        jmp     Forever

HaltsWithEaxSet:
        mov     eax, 0x600D
HaltInstruction:
        hlt
        ret

; Port traffic: POST codes of three widths, "ok" on the debug console (one
; OUT, one REP OUTSB), then the value read from port [esp+4] at each width.
PortTraffic:
        push    esi
        mov     al, 0x5A
        out     0x80, al
        mov     ax, 0x1234
        out     0x80, ax
        mov     eax, 0xDEADBEEF
        out     0x80, eax
        mov     dx, 0x402
        mov     al, 'o'
        out     dx, al
        mov     esi, Suffix
        mov     ecx, SuffixLength
        cld
        rep outsb
        pop     esi
        ret
Suffix: db      "k!"
SuffixLength equ $ - Suffix

; OUT of one byte, 1, to port [esp+4].
OutByte:
        mov     edx, [esp + 4]
        mov     al, 1
        out     dx, al
        ret

InByte:
        mov     edx, [esp + 4]
        mov     eax, 0xFFFFFF00
        in      al, dx
        ret
InWord:
        mov     edx, [esp + 4]
        mov     eax, 0xFFFF0000
        in      ax, dx
        ret
InDword:
        mov     edx, [esp + 4]
        in      eax, dx
        ret

; CPUID of leaf [esp+4], sub-leaf 7; the four registers go to CpuidRecord.
CpuidOfLeaf:
        push    ebx
        mov     eax, [esp + 8]
        mov     ecx, 7
        cpuid
        mov     [CpuidRecord], eax
        mov     [CpuidRecord + 4], ebx
        mov     [CpuidRecord + 8], ecx
        mov     [CpuidRecord + 12], edx
        pop     ebx
        ret

; The low half of MSR [esp+4].
RdmsrOfArgument:
        mov     ecx, [esp + 4]
        rdmsr
        ret

; Memory at the address [esp+4].
ReadDword:
        mov     edx, [esp + 4]
        mov     eax, [edx]
        ret
WriteDword:
        mov     edx, [esp + 4]
        mov     dword [edx], 0x11223344
        xor     eax, eax
        ret
WriteThenRead:
        mov     edx, [esp + 4]
        mov     dword [edx], 0x11223344
        mov     eax, [edx]
        ret
; Writes 8 bytes at once and reads them back the same way; returns the low
; dword read.
WriteThenReadQword:
        mov     edx, [esp + 4]
        movq    xmm0, [QwordPattern]
        movq    [edx], xmm0
        pxor    xmm0, xmm0
        movq    xmm0, [edx]
        movd    eax, xmm0
        ret
; A dword across the page boundary at [esp+4] - 2.
ReadAcrossPages:
        mov     edx, [esp + 4]
        mov     eax, [edx - 2]
        ret

; Stores 2 at the address [esp+4] (code patching itself).
StoreTwo:
        mov     edx, [esp + 4]
        mov     byte [edx], 2
        ret

; Writes the low byte of [esp+4] into the immediate of the MOV that follows
; it in the same block, and returns what that MOV loads: 0x111111xx on a
; processor, which runs the bytes as they are when it gets to them.
PatchNextInstruction:
        mov     eax, [esp + 4]
        mov     [PatchedMove + 1], al
PatchedMove:
        mov     eax, 0x11111111
        ret

; Faults in protected mode.
InvalidOpcode:
        ud2
DivideByZero:
        xor     edx, edx
        mov     eax, 1
        xor     ecx, ecx
DivideInstruction:
        div     ecx
        ret
SoftwareInterrupt:
        int     0x21
AfterSoftwareInterrupt:
        ret
Breakpoint:
        int3
AfterBreakpoint:
        ret
BadSelector:
        mov     ax, 0x7F8
BadSelectorLoad:
        mov     ds, ax
        ret
JumpToVgaWindow:
        mov     eax, 0xA0000
        jmp     eax
JumpToTrapStub:
        mov     eax, 0x01002000 + 13 * 8   ; the stub of vector 13
        jmp     eax

; Encodings the processor rejects with #UD and the emulator cannot translate.
JumpFarRegister:
        db      0xFF, 0xE8                      ; jmp far eax
; After an instruction with a memory operand (Unicorn would make a far call
; through that operand instead).
CallFarRegister:
        mov     eax, [esp + 4]
CallFarRegisterInsn:
        db      0x66, 0xFF, 0xD8                ; o16 call far ax
        ret
LockedCompare:
        db      0xF0, 0x39, 0x44, 0x24, 0x04    ; lock cmp [esp + 4], eax
        setz    al
        ret
LockedBitTest:
        db      0xF0, 0x0F, 0xBA, 0xE8, 0x01    ; lock bts eax, 1
        ret
; The bytes FF E8 without a far jump: ADD EAX, -1, then a CALL. Returns the
; argument less one; code that jumps to FarJumpInImmediate runs JMP FAR EAX.
FarJumpLookalike:
        mov     eax, [esp + 4]
        db      0x83, 0xC0                      ; add eax, byte ...
FarJumpInImmediate:
        db      0xFF                            ; ... -1
        call    .next
.next:
        pop     ecx
        ret

; Overwrites the bench's GDT entry 0x08, the first IDT gate and the first
; trap stub (code already running keeps its cached CS).
Vandal:
        mov     dword [0x01000008], 0
        mov     dword [0x01001000], 0
        mov     dword [0x01002000], 0xCCCCCCCC
        ret
; Puts INT3 where the bench's return sentinel is and returns onto it.
OverwritesTheSentinel:
        mov     byte [0x01003000], 0xCC
        ret

; Paging over a page directory the test builds at 0x30000 (4 MiB pages; the
; one at 4 MiB mapped onto physical 8 MiB): reads the dword at 4 MiB with
; paging off, on and off again into PagingReads, and returns the last read.
; No stack while paging is on.
PagingRoundTrip:
        mov     eax, [0x400000]
        mov     [PagingReads], eax
        mov     eax, 0x30000
        mov     cr3, eax
        mov     eax, cr4
        or      eax, CR4_PSE
        mov     cr4, eax
        mov     eax, cr0
        or      eax, CR0_PG
        mov     cr0, eax
        mov     eax, [0x400000]
        mov     [PagingReads + 4], eax
        mov     eax, cr0
        and     eax, ~CR0_PG
        mov     cr0, eax
        mov     eax, [0x400000]
        mov     [PagingReads + 8], eax
        mov     ecx, cr4
        and     ecx, ~CR4_PSE
        mov     cr4, ecx
        ret

        align   16
QwordPattern:   dq 0x8877665544332211
OwnIdtr:        dw 0x3FF
                dd 0
CpuidRecord:    times 4 dd 0

; Each meets the device at the port or address in its argument between two
; marks, in one straight run of code: a call that ends at the device's error
; leaves the second mark and the second access undone.
PortWriteBetweenMarks:
        mov     edx, [esp + 4]
        mov     byte [Marks], 1
PortWriteInsn:
        out     dx, al
        mov     byte [Marks + 1], 1
        out     dx, al
        ret
PortReadBetweenMarks:
        mov     edx, [esp + 4]
        mov     byte [Marks], 1
PortReadInsn:
        in      al, dx
        mov     byte [Marks + 1], 1
        in      al, dx
        ret
MemoryWriteBetweenMarks:
        mov     edx, [esp + 4]
        mov     byte [Marks], 1
MemoryWriteInsn:
        mov     [edx], eax
        mov     byte [Marks + 1], 1
        mov     [edx], eax
        ret
MemoryReadBetweenMarks:
        mov     edx, [esp + 4]
        mov     byte [Marks], 1
MemoryReadInsn:
        mov     eax, [edx]
        mov     byte [Marks + 1], 1
        mov     eax, [edx]
        ret

; Counts its runs in memory, then reads the dword at its argument.
CountThenRead:
        mov     edx, [esp + 4]
        inc     dword [Runs]
        mov     eax, [edx]
        ret

Marks:          db      0, 0
Runs:           dd      0
PagingReads:    times 3 dd 0
