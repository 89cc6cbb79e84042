; UINT32 RealModeTrip(UINT32 which): a 32-bit cdecl function that brings its
; own GDT, drops to real mode, runs the trigger `which` selects, and returns
; to the caller's protected mode. Real-mode handlers for vectors 0x60, 6, 0 and
; 3 (the test puts them into the IVT) record the interrupt frame they find;
; the fault handlers resume at Resume. Returns AX as it stood at Resume.
;   which  0  STI, AC set, INT 0x60 (AX = 0x1234 in; the handler returns 0xBEEF)
;          1  UD2            2  DIV by zero      3  INT3
;          4  HLT            5  a loop that never ends
;          6  JMP FAR AX, which the emulator cannot translate
;          7  RDMSR of SYSCFG (AX = 0x0BAD until it answers)
;          8  WRMSR of MTRRfix4K_C0000 with 0x1E in every byte (AX = 0x600D after it)

        bits    32
        org     0x8000

CODE16          equ OwnGdt.Code16 - OwnGdt
DATA16          equ OwnGdt.Data16 - OwnGdt
FLAG_AC         equ 1 << 18
REAL_STACK_TOP  equ 0x7C00

Entry:
        push    ebp
        push    ebx
        push    esi
        push    edi
        mov     eax, [esp + 20]
        mov     [Which], ax
        mov     [SavedEsp], esp
        sgdt    [SavedGdtr]
        sidt    [SavedIdtr]
        mov     [SavedSs], ss
        mov     [SavedDs], ds
        mov     [SavedEs], es
        mov     [SavedFs], fs
        mov     [SavedGs], gs
        mov     [BackToCaller + 4], cs
        lgdt    [OwnGdtr]
        jmp     CODE16:ProtectedMode16

        bits    16
ProtectedMode16:
        mov     ax, DATA16
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     eax, cr0
        and     al, 0xFE
        mov     cr0, eax
        jmp     0:RealMode

RealMode:
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     esp, REAL_STACK_TOP
        o32 lidt [RealIdtr]
        mov     bx, [Which]
        add     bx, bx
        jmp     [Triggers + bx]

Triggers:
        dw      TrigInterrupt, TrigInvalidOpcode, TrigDivide, TrigBreakpoint, TrigHalt, TrigForever
        dw      TrigFarJumpRegister, TrigRdmsr, TrigWrmsr

TrigInterrupt:
        sti
        pushfd
        pop     eax
        or      eax, FLAG_AC
        push    eax
        popfd
        mov     ax, 0x1234
InterruptInstruction:
        int     0x60
InterruptReturn:
        pushfd
        pop     dword [FlagsAfter]
        cli
        jmp     Resume

TrigInvalidOpcode:
        ud2
        jmp     Resume

TrigDivide:
        xor     dx, dx
        mov     ax, 1
        xor     cx, cx
DivideInstruction:
        div     cx
        jmp     Resume

TrigBreakpoint:
        int3
BreakpointReturn:
        jmp     Resume

TrigHalt:
        hlt
        jmp     Resume

TrigForever:
        jmp     TrigForever

TrigFarJumpRegister:
        db      0xFF, 0xE8              ; jmp far ax

TrigRdmsr:
        mov     ecx, 0xC0010010
        mov     ax, 0x0BAD
RdmsrInstruction:
        rdmsr
        jmp     Resume

TrigWrmsr:
        mov     ecx, 0x268
        mov     eax, 0x1E1E1E1E
        mov     edx, eax
WrmsrInstruction:
        wrmsr
        mov     ax, 0x600D
        jmp     Resume

; Handlers.
Handler60:
        mov     [AxInHandler], ax
        mov     byte [SeenVector], 0x60
        call    RecordFrame
        mov     ax, 0xBEEF
        iret

Handler6:
        mov     byte [SeenVector], 6
        call    RecordFrame
        jmp     ResumeFromFault

Handler0:
        mov     byte [SeenVector], 0
        call    RecordFrame
        jmp     ResumeFromFault

Handler3:
        mov     byte [SeenVector], 3
        call    RecordFrame
        iret

Handler13:
        mov     byte [SeenVector], 13
        call    RecordFrame
        jmp     ResumeFromFault

Handler8:
        mov     byte [SeenVector], 8
        call    RecordFrame
        jmp     ResumeFromFault

; The frame of a fault points at the faulting instruction: leave for Resume.
ResumeFromFault:
        push    bp
        mov     bp, sp
        mov     word [bp + 2], Resume
        pop     bp
        iret

; Called first thing by a handler: the interrupt frame lies above the return
; address.
RecordFrame:
        push    bp
        mov     bp, sp
        push    ax
        mov     ax, [bp + 4]
        mov     [FrameIp], ax
        mov     ax, [bp + 6]
        mov     [FrameCs], ax
        mov     ax, [bp + 8]
        mov     [FrameFlags], ax
        pushfd
        pop     dword [HandlerEflags]
        pop     ax
        pop     bp
        ret

; Back to the caller.
Resume:
        mov     [ResultAx], ax
        mov     byte [Resumed], 1
        cli
        o32 lgdt [SavedGdtr]
        mov     eax, cr0
        or      al, 1
        mov     cr0, eax
        jmp     far dword [BackToCaller]

        bits    32
ProtectedMode32:
        mov     ss, [SavedSs]
        mov     esp, [SavedEsp]
        mov     ds, [SavedDs]
        mov     es, [SavedEs]
        mov     fs, [SavedFs]
        mov     gs, [SavedGs]
        lidt    [SavedIdtr]
        movzx   eax, word [ResultAx]
        pop     edi
        pop     esi
        pop     ebx
        pop     ebp
        ret

        align   8
OwnGdt:
.Null:          dq 0
.Code16:        dq 0x00009A000000FFFF
.Data16:        dq 0x000092000000FFFF
.End:
OwnGdtr:        dw OwnGdt.End - OwnGdt - 1
                dd OwnGdt
RealIdtr:       dw 0x3FF
                dd 0
BackToCaller:   dd ProtectedMode32
                dw 0
SavedGdtr:      dw 0
                dd 0
SavedIdtr:      dw 0
                dd 0
SavedEsp:       dd 0
SavedSs:        dw 0
SavedDs:        dw 0
SavedEs:        dw 0
SavedFs:        dw 0
SavedGs:        dw 0
Which:          dw 0

; What the test reads back.
SeenVector:     db 0xFF
Resumed:        db 0
FrameIp:        dw 0
FrameCs:        dw 0
FrameFlags:     dw 0
                align 4
HandlerEflags:  dd 0
FlagsAfter:     dd 0
AxInHandler:    dw 0
ResultAx:       dw 0
