; OpromCallHelper: 16-bit real-mode code run just before and just after a
; legacy video option ROM's initialization, so that the ROM finds the machine
; the way a PC BIOS would leave it and the display ends up in text mode.
;
; Loaded at 0x80000 (segment 0x8000) and entered by a far call at 8000:0000.
; Header (OPROM_CALL_HELPER_HEADER), overwritten by the loader after loading:
;   +0  2 bytes of code: a short jump over the header
;   +2  PciLocation     UINT16 (Bus << 8) | (Device << 3) | Function
;   +4  VendorDeviceId  UINT32 configuration dword 0 (vendor 15:0, device 31:16)
;
; In:   one parameter byte at [SS:SP+4], right after the far return address;
;       the caller removes it. Interrupts are expected to be off.
; Out:  AX = HELPER_DONE (0), HELPER_SET_MODE (1), HELPER_NO_VIDEO_BIOS (2) or
;       HELPER_BAD_PARAMETER (0xFFFF). Returns with RETF.
; Preserved: every register but AX (all 32 bits of the others, DS, ES, FS,
;       GS, SS:SP), and the flags are whatever the last instruction left.
;
; Parameter 0, before the ROM's initialization (AX = HELPER_DONE):
;   IVT    all 256 vectors -> 8000:IretStub, then the handlers below
;   BDA    0x400-0x4FF zeroed, then
;            0x40E EBDA segment 0x9FC0         0x410 equipment 0x0020 (80x25 colour)
;            0x413 base memory 639 KiB         0x41A/0x41C keyboard head/tail 0x001E
;            0x480/0x482 keyboard buffer 0x001E-0x003E
;            0x463 CRTC base 0x3D4             0x484 rows - 1 = 24
;            0x485 character height 16         video mode, cursor, timer: zero
;   EBDA   0x9FC00-0x9FFFF zeroed, its first byte = 1 (its size in KiB)
;   INT 11h  AX = equipment word (0x410)
;   INT 12h  AX = base memory size (0x413)
;   INT 15h  every function: CF = 1, AH = 86h (unsupported); a ROM that asks
;            for a wait (AH = 86h) is told no wait is available
;   INT 1Ah  AH = 00h: CX:DX = tick count, AL = midnight flag (cleared). No
;              timer interrupt runs here, so every read advances the count by
;              one tick; a ROM waiting for ticks to pass does not hang.
;            AH = 01h: set the tick count from CX:DX.
;            AH = B1h, the PCI BIOS (configuration mechanism 1 at 0xCF8/0xCFC):
;              01h installation check: AH = 0, AL = 01h, BX = 0210h, CL = the
;                  controller's bus (the last bus the ROM needs), EDX = "PCI ";
;                  EDI is left alone (no protected-mode entry)
;              02h find device CX = device, DX = vendor, SI = index: the
;                  controller (index 0) when they match VendorDeviceId, else
;                  AH = 86h; vendor FFFFh gives AH = 83h
;              03h find class ECX: the controller (index 0) when its class
;                  code matches, else AH = 86h
;              08h/09h/0Ah read byte/word/dword BH = bus, BL = device:function,
;                  DI = register into CL/CX/ECX
;              0Bh/0Ch/0Dh write byte/word/dword from CL/CX/ECX
;                  (a register above FFh or not aligned to its width: AH = 87h)
;              other: AH = 81h
;            CF = 0 with AH = 0 on success, CF = 1 on error. Other AH: CF = 1.
;   every other vector: IRET.
;
; Parameter 1, after the ROM's initialization: make sure the display is in
;   80x25 colour text mode. INT 10h AH = 0Fh; when it reports a mode other
;   than 3, INT 10h AX = 0003h (AX = HELPER_SET_MODE), otherwise nothing
;   (AX = HELPER_DONE). The mode is set only when needed so that what the ROM
;   put on screen stays there. If INT 10h still points at the IRET stub (no
;   video BIOS hooked it), nothing is called (AX = HELPER_NO_VIDEO_BIOS).
;
; Memory used: the helper image at 0x80000 (its handlers stay in use after it
; returns), the IVT, the BDA and the EBDA as above; about 48 bytes of the
; caller's stack plus what INT 10h needs.

        cpu     386
        org     0
        bits    16

HELPER_DONE             equ 0x0000
HELPER_SET_MODE         equ 0x0001
HELPER_NO_VIDEO_BIOS    equ 0x0002
HELPER_BAD_PARAMETER    equ 0xFFFF

PARAM_BEFORE_ROM        equ 0
PARAM_AFTER_ROM         equ 1

VECTOR_COUNT            equ 256
VIDEO_VECTOR            equ 0x10

BDA_BASE                equ 0x400
BDA_SIZE                equ 0x100
BDA_EBDA_SEGMENT        equ 0x40E
BDA_EQUIPMENT           equ 0x410
BDA_MEMORY_SIZE         equ 0x413
BDA_KEYBOARD_HEAD       equ 0x41A
BDA_KEYBOARD_TAIL       equ 0x41C
BDA_CRTC_BASE           equ 0x463
BDA_TIMER_TICKS         equ 0x46C
BDA_MIDNIGHT_FLAG       equ 0x470
BDA_KEYBOARD_START      equ 0x480
BDA_KEYBOARD_END        equ 0x482
BDA_ROWS_MINUS_ONE      equ 0x484
BDA_CHARACTER_HEIGHT    equ 0x485

EQUIPMENT_80X25_COLOUR  equ 0x0020
BASE_MEMORY_KIB         equ 639
EBDA_SEGMENT            equ 0x9FC0
EBDA_SIZE_KIB           equ 1
KEYBOARD_BUFFER_START   equ 0x001E
KEYBOARD_BUFFER_END     equ 0x003E
CRTC_COLOUR_BASE        equ 0x3D4
TEXT_ROWS_MINUS_ONE     equ 24
TEXT_CHARACTER_HEIGHT   equ 16
TICKS_PER_DAY_HIGH      equ 0x0018      ; 0x1800B0 ticks
TICKS_PER_DAY_LOW       equ 0x00B0

PCI_CONFIG_ADDRESS      equ 0xCF8
PCI_CONFIG_DATA         equ 0xCFC
PCI_ENABLE              equ 0x80000000
PCI_SUCCESSFUL          equ 0x00
PCI_FUNC_NOT_SUPPORTED  equ 0x81
PCI_BAD_VENDOR_ID       equ 0x83
PCI_DEVICE_NOT_FOUND    equ 0x86
PCI_BAD_REGISTER_NUMBER equ 0x87
PCI_SIGNATURE           equ 0x20494350  ; "PCI "
PCI_INTERFACE_LEVEL     equ 0x0210
PCI_MECHANISM_1         equ 0x01

UNSUPPORTED             equ 0x86        ; INT 15h: function not supported

; Stack frame of HelperMain after PUSHAD (offsets from BP).
FRAME_EAX               equ 28
FRAME_PARAMETER         equ 44          ; pushad 32, GS FS ES DS, far return 4

; ---------------------------------------------------------------------------
; Header.

HelperHeader:
        jmp     short HelperMain
PciLocation:            dw 0
VendorDeviceId:         dd 0

HelperMain:
        times -((HelperMain - $$) != 8) db 0    ; the header is 8 bytes
        push    ds
        push    es
        push    fs
        push    gs
        pushad
        mov     bp, sp
        cld
        mov     al, [bp + FRAME_PARAMETER]
        cmp     al, PARAM_BEFORE_ROM
        je      .before_rom
        cmp     al, PARAM_AFTER_ROM
        je      .after_rom
        mov     ax, HELPER_BAD_PARAMETER
        jmp     .done
.before_rom:
        call    PrepareLegacyEnvironment
        jmp     .done
.after_rom:
        call    EnsureTextMode
.done:
        mov     bp, sp                          ; whatever INT 10h did to BP
        mov     [bp + FRAME_EAX], ax
        popad
        pop     gs
        pop     fs
        pop     es
        pop     ds
        retf

; ---------------------------------------------------------------------------
; Parameter 0. Out: AX = HELPER_DONE. Clobbers CX, DI, ES.

PrepareLegacyEnvironment:
        xor     ax, ax
        mov     es, ax

        xor     di, di
        mov     cx, VECTOR_COUNT
.vector:
        mov     word [es:di], IretStub
        mov     [es:di + 2], cs
        add     di, 4
        loop    .vector
        mov     word [es:0x11 * 4], Int11Handler
        mov     word [es:0x12 * 4], Int12Handler
        mov     word [es:0x15 * 4], Int15Handler
        mov     word [es:0x1A * 4], Int1AHandler

        mov     di, BDA_BASE
        mov     cx, BDA_SIZE / 2
        xor     ax, ax
        rep     stosw
        mov     word [es:BDA_EBDA_SEGMENT], EBDA_SEGMENT
        mov     word [es:BDA_EQUIPMENT], EQUIPMENT_80X25_COLOUR
        mov     word [es:BDA_MEMORY_SIZE], BASE_MEMORY_KIB
        mov     word [es:BDA_KEYBOARD_HEAD], KEYBOARD_BUFFER_START
        mov     word [es:BDA_KEYBOARD_TAIL], KEYBOARD_BUFFER_START
        mov     word [es:BDA_KEYBOARD_START], KEYBOARD_BUFFER_START
        mov     word [es:BDA_KEYBOARD_END], KEYBOARD_BUFFER_END
        mov     word [es:BDA_CRTC_BASE], CRTC_COLOUR_BASE
        mov     byte [es:BDA_ROWS_MINUS_ONE], TEXT_ROWS_MINUS_ONE
        mov     word [es:BDA_CHARACTER_HEIGHT], TEXT_CHARACTER_HEIGHT

        mov     ax, EBDA_SEGMENT
        mov     es, ax
        xor     di, di
        mov     cx, EBDA_SIZE_KIB * 1024 / 2
        xor     ax, ax
        rep     stosw
        mov     byte [es:0], EBDA_SIZE_KIB

        mov     ax, HELPER_DONE
        ret

; ---------------------------------------------------------------------------
; Parameter 1. Out: AX = HELPER_DONE, HELPER_SET_MODE or HELPER_NO_VIDEO_BIOS.
; INT 10h may change BX, CX, DX, SI, DI, BP and ES; the caller's frame keeps
; them.

EnsureTextMode:
        xor     ax, ax
        mov     es, ax
        cmp     word [es:VIDEO_VECTOR * 4], IretStub
        jne     .hooked
        mov     ax, cs
        cmp     [es:VIDEO_VECTOR * 4 + 2], ax
        jne     .hooked
        mov     ax, HELPER_NO_VIDEO_BIOS
        ret
.hooked:
        mov     ax, 0x0F00                      ; get video mode
        int     0x10
        and     al, 0x7F                        ; bit 7: memory kept at the last set
        cmp     al, 0x03
        je      .text_mode
        mov     ax, 0x0003                      ; set mode 3, 80x25 colour text
        int     0x10
        mov     ax, HELPER_SET_MODE
        ret
.text_mode:
        mov     ax, HELPER_DONE
        ret

; ---------------------------------------------------------------------------
; Interrupt handlers. They return through these two so that the caller's
; other flags (IF among them) come back as they were.

SetCarryAndIret:
        push    bp
        mov     bp, sp
        or      byte [bp + 6], 0x01             ; FLAGS image above IP, CS
        pop     bp
        iret

ClearCarryAndIret:
        push    bp
        mov     bp, sp
        and     byte [bp + 6], 0xFE
        pop     bp
        iret

IretStub:
        iret

Int11Handler:
        push    ds
        xor     ax, ax
        mov     ds, ax
        mov     ax, [BDA_EQUIPMENT]
        pop     ds
        iret

Int12Handler:
        push    ds
        xor     ax, ax
        mov     ds, ax
        mov     ax, [BDA_MEMORY_SIZE]
        pop     ds
        iret

Int15Handler:
        mov     ah, UNSUPPORTED
        jmp     SetCarryAndIret

Int1AHandler:
        cmp     ah, 0xB1
        je      PciBios
        cmp     ah, 0x00
        je      .read_ticks
        cmp     ah, 0x01
        je      .set_ticks
        jmp     SetCarryAndIret

.read_ticks:
        push    ds
        push    bx
        xor     bx, bx
        mov     ds, bx
        add     word [BDA_TIMER_TICKS], 1
        adc     word [BDA_TIMER_TICKS + 2], 0
        cmp     word [BDA_TIMER_TICKS + 2], TICKS_PER_DAY_HIGH
        jb      .report_ticks
        ja      .midnight
        cmp     word [BDA_TIMER_TICKS], TICKS_PER_DAY_LOW
        jb      .report_ticks
.midnight:
        mov     word [BDA_TIMER_TICKS], 0
        mov     word [BDA_TIMER_TICKS + 2], 0
        mov     byte [BDA_MIDNIGHT_FLAG], 1
.report_ticks:
        mov     dx, [BDA_TIMER_TICKS]
        mov     cx, [BDA_TIMER_TICKS + 2]
        xor     al, al
        xchg    al, [BDA_MIDNIGHT_FLAG]
        pop     bx
        pop     ds
        jmp     ClearCarryAndIret

.set_ticks:
        push    ds
        push    bx
        xor     bx, bx
        mov     ds, bx
        mov     [BDA_TIMER_TICKS], dx
        mov     [BDA_TIMER_TICKS + 2], cx
        mov     byte [BDA_MIDNIGHT_FLAG], 0
        pop     bx
        pop     ds
        jmp     ClearCarryAndIret

; ---------------------------------------------------------------------------
; PCI BIOS, AH = B1h, function in AL.

PciBios:
        cmp     al, 0x01
        je      .installation_check
        cmp     al, 0x02
        je      .find_device
        cmp     al, 0x03
        je      .find_class
        cmp     al, 0x08
        je      .read_byte
        cmp     al, 0x09
        je      .read_word
        cmp     al, 0x0A
        je      .read_dword
        cmp     al, 0x0B
        je      .write_byte
        cmp     al, 0x0C
        je      .write_word
        cmp     al, 0x0D
        je      .write_dword
        mov     ah, PCI_FUNC_NOT_SUPPORTED
        jmp     SetCarryAndIret

.installation_check:
        mov     ax, (PCI_SUCCESSFUL << 8) | PCI_MECHANISM_1
        mov     bx, PCI_INTERFACE_LEVEL
        mov     cl, [cs:PciLocation + 1]
        mov     edx, PCI_SIGNATURE
        jmp     ClearCarryAndIret

.find_device:
        cmp     dx, 0xFFFF
        je      .bad_vendor
        cmp     dx, [cs:VendorDeviceId]
        jne     .not_found
        cmp     cx, [cs:VendorDeviceId + 2]
        jne     .not_found
        test    si, si
        jnz     .not_found
        mov     bx, [cs:PciLocation]
        jmp     .success

.find_class:
        test    si, si
        jnz     .not_found
        push    eax
        push    edx
        push    bx
        push    di
        mov     bx, [cs:PciLocation]
        mov     di, 0x08                        ; revision ID, class code
        call    PciSelect
        in      eax, dx
        shr     eax, 8
        mov     edx, ecx
        and     edx, 0x00FFFFFF
        cmp     eax, edx
        pop     di
        pop     bx
        pop     edx
        pop     eax
        jne     .not_found
        mov     bx, [cs:PciLocation]
        jmp     .success

.read_byte:
        test    di, 0xFF00
        jnz     .bad_register
        push    eax
        push    edx
        call    PciSelect
        in      al, dx
        mov     cl, al
        jmp     .access_done

.read_word:
        test    di, 0xFF01
        jnz     .bad_register
        push    eax
        push    edx
        call    PciSelect
        in      ax, dx
        mov     cx, ax
        jmp     .access_done

.read_dword:
        test    di, 0xFF03
        jnz     .bad_register
        push    eax
        push    edx
        call    PciSelect
        in      eax, dx
        mov     ecx, eax
        jmp     .access_done

.write_byte:
        test    di, 0xFF00
        jnz     .bad_register
        push    eax
        push    edx
        call    PciSelect
        mov     al, cl
        out     dx, al
        jmp     .access_done

.write_word:
        test    di, 0xFF01
        jnz     .bad_register
        push    eax
        push    edx
        call    PciSelect
        mov     ax, cx
        out     dx, ax
        jmp     .access_done

.write_dword:
        test    di, 0xFF03
        jnz     .bad_register
        push    eax
        push    edx
        call    PciSelect
        mov     eax, ecx
        out     dx, eax

.access_done:
        pop     edx
        pop     eax
.success:
        mov     ah, PCI_SUCCESSFUL
        jmp     ClearCarryAndIret
.not_found:
        mov     ah, PCI_DEVICE_NOT_FOUND
        jmp     SetCarryAndIret
.bad_vendor:
        mov     ah, PCI_BAD_VENDOR_ID
        jmp     SetCarryAndIret
.bad_register:
        mov     ah, PCI_BAD_REGISTER_NUMBER
        jmp     SetCarryAndIret

; Puts BH = bus, BL = device:function, DI = register (at most FFh) into
; CONFIG_ADDRESS. Out: DX = the data port of the byte at DI. Clobbers EAX.
PciSelect:
        movzx   eax, bx
        shl     eax, 8
        mov     dx, di
        and     dl, 0xFC
        or      al, dl
        or      eax, PCI_ENABLE
        mov     dx, PCI_CONFIG_ADDRESS
        out     dx, eax
        mov     dx, di
        and     dx, 0x03
        add     dx, PCI_CONFIG_DATA
        ret
