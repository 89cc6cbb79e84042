; SampleVgaBios: a small legacy PCI option ROM for a VGA-compatible display
; controller. It brings the controller up in 80x25 colour text mode (mode 3)
; and serves the text functions of INT 10h.
;
; Image: 0x55 0xAA, the size in 512-byte blocks, the initialization entry at
; offset 3, the PCI data structure ("PCIR") at the offset held at 0x18, code,
; and padding to the block size. The last byte is the checksum byte; it is
; assembled as 0 and set after assembly so that all bytes sum to 0 mod 256.
; VENDOR_ID and DEVICE_ID may be given with nasm -D.
;
; Runs from its shadow copy at C000:0000. It needs the interrupt vector table
; and the BIOS data area at 0x400 to be usable, and nothing else in memory.
;
; Initialization, far called at C000:0003 with AX = the controller's PCI
; location (bus << 8 | device << 3 | function):
;   - keeps the current INT 10h vector in INT 42h (unless INT 10h already
;     points here) and points INT 10h at its handler;
;   - sets mode 3 (see AH = 00h) and clears the text buffer;
;   - writes "sample-vgabios: init XXXX" and a newline to the debug port
;     0x402, XXXX being AX in hex.
;   Preserves every register; returns with RETF.
;
; INT 10h. Every register not named as an output is preserved (all 32 bits),
; and the caller's flags come back as they were.
;   AH = 00h  set mode AL. Every mode is treated as mode 3. Programs the
;             miscellaneous output, sequencer, CRTC, graphics controller,
;             attribute controller (palette enabled) and DAC for 80x25 text at
;             B8000h (odd/even, 16-line characters, the standard 16 colours),
;             loads the 8x16 font into character map 0 of plane 2, clears the
;             32 KiB text buffer to spaces with attribute 07h unless AL bit 7
;             is set,
;             and sets the video fields of the BIOS data area (mode, columns,
;             page size and start, cursor positions and shape, active page,
;             CRTC base, rows, character height).
;   AH = 01h  cursor shape CH = start line (bit 5: hidden), CL = end line;
;             CRTC 0Ah/0Bh take the values as given (no CGA emulation).
;   AH = 02h  cursor position DH = row, DL = column, BH = page.
;   AH = 03h  BH = page -> DH, DL = cursor row, column; CH, CL = cursor shape.
;   AH = 05h  select page AL: only page 0 exists; other pages are ignored.
;   AH = 06h/07h  scroll the window CH,CL (top row, left column) to DH,DL
;             (bottom row, right column) up/down by AL lines, filling with
;             spaces of attribute BH; AL = 0 or AL >= the window height blanks
;             the window. The window is clipped to the screen.
;   AH = 08h  BH = page -> AL = character, AH = attribute at the cursor.
;   AH = 09h  write CX copies of AL with attribute BL at the cursor, BH = page;
;   AH = 0Ah  the same, keeping the attributes. Neither moves the cursor; the
;             count stops at the end of the screen.
;   AH = 0Eh  teletype AL on the active page (BH and BL are ignored):
;             CR to column 0, LF one row down, BS one column left (not past
;             column 0), BEL ignored; any other byte is written with the
;             attribute already in its cell and the cursor advances, wrapping
;             after column 79. Moving below row 24 scrolls the screen up one
;             line, the new line blank with attribute 07h. A cursor off the
;             screen is first brought to its last row or column.
;   AH = 0Fh  AL = mode (bit 7 as given at the last set), AH = columns,
;             BH = active page.
;   AH = 12h  BL = 10h: BH = 0 (colour), BL = 3 (256 KiB), CH = 0, CL = 09h.
;   AH = 1Ah  AL = 00h: AL = 1Ah, BL = 08h (VGA, analogue colour), BH = 0.
;             AL = 01h: AL = 1Ah (the combination is fixed).
;   A page other than 0 (AH = 02h, 03h, 08h, 09h, 0Ah) and every other
;   function or subfunction: nothing happens, registers unchanged.
;   The hardware cursor (CRTC 0Eh/0Fh) always matches the page-0 cursor in
;   the BIOS data area.
;
; The font: 256 glyphs of 16 bytes in code page 437 order, assembled in from
; SampleVgaBiosFont.bin (written at build time from a console font, see
; Firmware/MakeRomFont.cpp). A VGA draws every character from plane 2, 32
; bytes a glyph, so text shows only once a BIOS has loaded one there.
;
; Stack: at most about 64 bytes of the caller's.

        cpu     386
        org     0
        bits    16

%ifndef VENDOR_ID
%define VENDOR_ID 0x1002
%endif
%ifndef DEVICE_ID
%define DEVICE_ID 0x6798
%endif

BLOCK_SIZE              equ 512
DEBUG_PORT              equ 0x402

VIDEO_VECTOR            equ 0x10
SAVED_VIDEO_VECTOR      equ 0x42        ; where EGA/VGA BIOSes keep the old INT 10h

BDA_SEGMENT             equ 0x40
BDA_VIDEO_MODE          equ 0x49
BDA_COLUMNS             equ 0x4A
BDA_PAGE_SIZE           equ 0x4C
BDA_PAGE_START          equ 0x4E
BDA_CURSOR_POSITIONS    equ 0x50        ; 8 words: column, row
BDA_CURSOR_SHAPE        equ 0x60        ; end line, start line
BDA_ACTIVE_PAGE         equ 0x62
BDA_CRTC_BASE           equ 0x63
BDA_MODE_CONTROL        equ 0x65
BDA_PALETTE             equ 0x66
BDA_ROWS_MINUS_ONE      equ 0x84
BDA_CHARACTER_HEIGHT    equ 0x85
BDA_VIDEO_CONTROL       equ 0x87
BDA_VIDEO_SWITCHES      equ 0x88

TEXT_SEGMENT            equ 0xB800
TEXT_BUFFER_WORDS       equ 0x4000      ; B8000h-BFFFFh
COLUMNS                 equ 80
ROWS                    equ 25
ROW_BYTES               equ COLUMNS * 2
SCREEN_CELLS            equ COLUMNS * ROWS
PAGE_SIZE               equ 0x1000
BLANK_ATTRIBUTE         equ 0x07
BLANK_CELL              equ (BLANK_ATTRIBUTE << 8) | ' '
CURSOR_START            equ 0x0D
CURSOR_END              equ 0x0E
KEEP_MEMORY             equ 0x80        ; AL bit 7 of set mode

MISC_OUTPUT_WRITE       equ 0x3C2
SEQUENCER_INDEX         equ 0x3C4
GRAPHICS_INDEX          equ 0x3CE
ATTRIBUTE_PORT          equ 0x3C0
DAC_MASK                equ 0x3C6
DAC_WRITE_INDEX         equ 0x3C8
DAC_DATA                equ 0x3C9
CRTC_INDEX              equ 0x3D4
INPUT_STATUS_1          equ 0x3DA

CRTC_CURSOR_START       equ 0x0A
CRTC_CURSOR_END         equ 0x0B
CRTC_START_HIGH         equ 0x0C
CRTC_START_LOW          equ 0x0D
CRTC_CURSOR_HIGH        equ 0x0E
CRTC_CURSOR_LOW         equ 0x0F
CRTC_VERTICAL_RETRACE_END equ 0x11
CRTC_PROTECT            equ 0x80
ATTRIBUTE_VIDEO_ENABLE  equ 0x20

SEQUENCER_MAP_MASK      equ 0x02
SEQUENCER_MEMORY_MODE   equ 0x04
GRAPHICS_READ_MAP       equ 0x04
GRAPHICS_MODE           equ 0x05
GRAPHICS_MISCELLANEOUS  equ 0x06
FONT_PLANE_MASK         equ 0x04        ; map mask: plane 2 only
FONT_PLANE              equ 2           ; read map select
PLANAR_MEMORY_MODE      equ 0x06        ; odd/even off, 256 KiB, no chain-4
PLANAR_GRAPHICS_MODE    equ 0x00        ; write mode 0, read mode 0, no odd/even
FONT_WINDOW_MISC        equ 0x04        ; A0000h-AFFFFh, no chaining, text
FONT_SEGMENT            equ 0xA000
GLYPH_COUNT             equ 256
GLYPH_HEIGHT            equ 16
GLYPH_STRIDE            equ 32          ; bytes a glyph takes in plane 2

; INT 10h frame after PUSHA (offsets from BP), and the handler's locals
; below it.
FRAME_BX                equ 8
FRAME_DX                equ 10
FRAME_CX                equ 12
FRAME_AX                equ 14
LOCAL_TOP               equ -1
LOCAL_BOTTOM            equ -2
LOCAL_LEFT              equ -3
LOCAL_WIDTH             equ -4
LOCAL_ATTRIBUTE         equ -5
LOCALS_SIZE             equ 6

; ---------------------------------------------------------------------------
; Option ROM header.

RomHeader:
        db      0x55, 0xAA
        db      (RomEnd - RomHeader) / BLOCK_SIZE
        jmp     near InitEntry
        times   0x18 - ($ - $$) db 0
        dw      PciDataStructure
        dw      0                               ; no PnP expansion header

        align   4, db 0
PciDataStructure:
        db      'PCIR'
        dw      VENDOR_ID
        dw      DEVICE_ID
        dw      0                               ; no device list
        dw      PciDataStructureEnd - PciDataStructure
        db      0                               ; structure revision
        db      0x00, 0x00, 0x03                ; interface, sub-class, class: VGA
        dw      (RomEnd - RomHeader) / BLOCK_SIZE
        dw      0                               ; code revision
        db      0                               ; code type: x86
        db      0x80                            ; last image
        dw      0
PciDataStructureEnd:

InitMessage:            db 'sample-vgabios: init ', 0
HexDigits:              db '0123456789ABCDEF'

; Register values of mode 3.
SequencerValues:        db 0x00, 0x03, 0x00, 0x02                  ; indices 1-4
SEQUENCER_COUNT         equ $ - SequencerValues
CrtcValues:             db 0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F
                        db 0x00, 0x4F, CURSOR_START, CURSOR_END, 0x00, 0x00, 0x00, 0x00
                        db 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3
                        db 0xFF
CRTC_COUNT              equ $ - CrtcValues
GraphicsValues:         db 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF
GRAPHICS_COUNT          equ $ - GraphicsValues
AttributeValues:        db 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07
                        db 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F
                        db 0x0C, 0x00, 0x0F, 0x08, 0x00
ATTRIBUTE_COUNT         equ $ - AttributeValues
MISC_OUTPUT_VALUE       equ 0x67
DAC_ENTRIES             equ 64          ; the EGA colours the palette indexes

Font:                   incbin "SampleVgaBiosFont.bin"
%if $ - Font != GLYPH_COUNT * GLYPH_HEIGHT
%error "SampleVgaBiosFont.bin is not 256 glyphs of 16 bytes"
%endif

; ---------------------------------------------------------------------------
; Initialization.

InitEntry:
        push    ds
        push    es
        pusha
        cld

        xor     bx, bx
        mov     es, bx
        cmp     word [es:VIDEO_VECTOR * 4], Int10Handler
        jne     .hook
        mov     bx, cs
        cmp     [es:VIDEO_VECTOR * 4 + 2], bx
        je      .hooked
.hook:
        mov     bx, [es:VIDEO_VECTOR * 4]
        mov     [es:SAVED_VIDEO_VECTOR * 4], bx
        mov     bx, [es:VIDEO_VECTOR * 4 + 2]
        mov     [es:SAVED_VIDEO_VECTOR * 4 + 2], bx
        mov     word [es:VIDEO_VECTOR * 4], Int10Handler
        mov     [es:VIDEO_VECTOR * 4 + 2], cs
.hooked:
        push    ax
        mov     al, 0x03
        call    SetMode3
        mov     si, InitMessage
        call    DebugString
        pop     ax
        call    DebugHexWord
        mov     al, 0x0A
        call    DebugChar

        popa
        pop     es
        pop     ds
        retf

; CS:SI -> NUL-terminated string to the debug port. Clobbers AX, DX, SI.
DebugString:
        mov     dx, DEBUG_PORT
.next:
        cs lodsb
        test    al, al
        jz      .done
        out     dx, al
        jmp     .next
.done:
        ret

; AL -> debug port. Clobbers DX.
DebugChar:
        mov     dx, DEBUG_PORT
        out     dx, al
        ret

; AX -> four hex digits on the debug port. Clobbers AX, BX, CX, DX.
DebugHexWord:
        mov     cx, 4
        mov     dx, DEBUG_PORT
.digit:
        rol     ax, 4
        mov     bx, ax
        and     bx, 0x000F
        push    ax
        mov     al, [cs:HexDigits + bx]
        out     dx, al
        pop     ax
        loop    .digit
        ret

; ---------------------------------------------------------------------------
; Mode 3. In: AL (bit 7 set: keep video memory). Clobbers AX, BX, CX, DX, SI,
; DI, DS, ES.

SetMode3:
        mov     bl, al                          ; KEEP_MEMORY flag
        push    cs
        pop     ds

        mov     dx, SEQUENCER_INDEX             ; synchronous reset
        mov     ax, 0x0100
        call    WriteIndexedPair
        mov     dx, MISC_OUTPUT_WRITE
        mov     al, MISC_OUTPUT_VALUE
        out     dx, al
        mov     dx, SEQUENCER_INDEX
        mov     si, SequencerValues
        mov     cx, SEQUENCER_COUNT
        mov     ah, 1
        call    WriteIndexedTable
        mov     dx, SEQUENCER_INDEX             ; end of reset
        mov     ax, 0x0300
        call    WriteIndexedPair

        mov     dx, CRTC_INDEX                  ; unlock CRTC 0-7 first
        mov     ax, ((0x8E & ~CRTC_PROTECT) << 8) | CRTC_VERTICAL_RETRACE_END
        call    WriteIndexedPair
        mov     si, CrtcValues
        mov     cx, CRTC_COUNT
        xor     ah, ah
        call    WriteIndexedTable

        mov     dx, GRAPHICS_INDEX
        mov     si, GraphicsValues
        mov     cx, GRAPHICS_COUNT
        xor     ah, ah
        call    WriteIndexedTable

        mov     dx, INPUT_STATUS_1              ; attribute flip-flop to index
        in      al, dx
        mov     dx, ATTRIBUTE_PORT
        mov     si, AttributeValues
        mov     cx, ATTRIBUTE_COUNT
        xor     ah, ah
.attribute:
        mov     al, ah
        out     dx, al
        lodsb
        out     dx, al
        inc     ah
        loop    .attribute
        mov     al, ATTRIBUTE_VIDEO_ENABLE
        out     dx, al

        mov     dx, DAC_MASK
        mov     al, 0xFF
        out     dx, al
        mov     dx, DAC_WRITE_INDEX
        xor     al, al
        out     dx, al
        mov     dx, DAC_DATA
        xor     cx, cx                          ; CL = DAC index
.dac:
        mov     ch, 0x04 | 0x20                 ; red: bits 2 and 5
        call    DacComponent
        out     dx, al
        mov     ch, 0x02 | 0x10                 ; green: bits 1 and 4
        call    DacComponent
        out     dx, al
        mov     ch, 0x01 | 0x08                 ; blue: bits 0 and 3
        call    DacComponent
        out     dx, al
        inc     cl
        cmp     cl, DAC_ENTRIES
        jb      .dac

        call    LoadFont

        test    bl, KEEP_MEMORY
        jnz     .memory_kept
        mov     ax, TEXT_SEGMENT
        mov     es, ax
        xor     di, di
        mov     cx, TEXT_BUFFER_WORDS
        mov     ax, BLANK_CELL
        rep     stosw
.memory_kept:

        mov     ax, BDA_SEGMENT
        mov     ds, ax
        mov     es, ax
        mov     byte [BDA_VIDEO_MODE], 0x03
        mov     word [BDA_COLUMNS], COLUMNS
        mov     word [BDA_PAGE_SIZE], PAGE_SIZE
        mov     word [BDA_PAGE_START], 0
        mov     di, BDA_CURSOR_POSITIONS
        mov     cx, 8
        xor     ax, ax
        rep     stosw
        mov     word [BDA_CURSOR_SHAPE], (CURSOR_START << 8) | CURSOR_END
        mov     byte [BDA_ACTIVE_PAGE], 0
        mov     word [BDA_CRTC_BASE], CRTC_INDEX
        mov     byte [BDA_MODE_CONTROL], 0x29
        mov     byte [BDA_PALETTE], 0x30
        mov     byte [BDA_ROWS_MINUS_ONE], ROWS - 1
        mov     word [BDA_CHARACTER_HEIGHT], 16
        and     bl, KEEP_MEMORY
        or      bl, 0x60                        ; 256 KiB
        mov     [BDA_VIDEO_CONTROL], bl
        mov     byte [BDA_VIDEO_SWITCHES], 0x09
        call    UpdateHardwareCursor
        ret

; The font into plane 2, character map 0 (sequencer character map select 0),
; through the planar write path: map mask on plane 2, odd/even off, the
; window at A0000h. Then the sequencer and graphics controller get mode 3's
; values back. Needs DS = CS. Clobbers AX, CX, DX, SI, DI, ES.
LoadFont:
        mov     dx, SEQUENCER_INDEX
        mov     ax, (FONT_PLANE_MASK << 8) | SEQUENCER_MAP_MASK
        call    WriteIndexedPair
        mov     ax, (PLANAR_MEMORY_MODE << 8) | SEQUENCER_MEMORY_MODE
        call    WriteIndexedPair
        mov     dx, GRAPHICS_INDEX
        mov     ax, (FONT_PLANE << 8) | GRAPHICS_READ_MAP
        call    WriteIndexedPair
        mov     ax, (PLANAR_GRAPHICS_MODE << 8) | GRAPHICS_MODE
        call    WriteIndexedPair
        mov     ax, (FONT_WINDOW_MISC << 8) | GRAPHICS_MISCELLANEOUS
        call    WriteIndexedPair

        mov     ax, FONT_SEGMENT
        mov     es, ax
        mov     si, Font
        xor     di, di
        mov     dx, GLYPH_COUNT
.glyph:
        mov     cx, GLYPH_HEIGHT / 2
        rep     movsw
        add     di, GLYPH_STRIDE - GLYPH_HEIGHT
        dec     dx
        jnz     .glyph

        mov     dx, SEQUENCER_INDEX
        mov     al, SEQUENCER_MAP_MASK
        mov     ah, [SequencerValues + SEQUENCER_MAP_MASK - 1]
        call    WriteIndexedPair
        mov     al, SEQUENCER_MEMORY_MODE
        mov     ah, [SequencerValues + SEQUENCER_MEMORY_MODE - 1]
        call    WriteIndexedPair
        mov     dx, GRAPHICS_INDEX
        mov     al, GRAPHICS_READ_MAP
        mov     ah, [GraphicsValues + GRAPHICS_READ_MAP]
        call    WriteIndexedPair
        mov     al, GRAPHICS_MODE
        mov     ah, [GraphicsValues + GRAPHICS_MODE]
        call    WriteIndexedPair
        mov     al, GRAPHICS_MISCELLANEOUS
        mov     ah, [GraphicsValues + GRAPHICS_MISCELLANEOUS]
        call    WriteIndexedPair
        ret

; One DAC component of the EGA colour CL: the bit of CH in 2-0 gives two
; thirds of full intensity, the bit of CH in 5-3 one third. Out: AL (0-3Fh).
DacComponent:
        push    cx
        xor     al, al
        mov     ah, ch
        and     ah, 0x07
        test    cl, ah
        jz      .no_high
        add     al, 0x2A
.no_high:
        mov     ah, ch
        and     ah, 0x38
        test    cl, ah
        jz      .no_low
        add     al, 0x15
.no_low:
        pop     cx
        ret

; AL = index, AH = value to the index/data pair at DX. Clobbers nothing.
WriteIndexedPair:
        out     dx, al
        inc     dx
        xchg    al, ah
        out     dx, al
        xchg    al, ah
        dec     dx
        ret

; CX values from DS:SI to the index/data pair at DX, indices from AH up.
; Clobbers AX, CX, SI.
WriteIndexedTable:
.next:
        mov     al, ah
        out     dx, al
        inc     dx
        lodsb
        out     dx, al
        dec     dx
        inc     ah
        loop    .next
        ret

; CRTC cursor location from the page-0 cursor in the BIOS data area.
; Needs DS = BDA_SEGMENT. Clobbers AX, BX, DX.
UpdateHardwareCursor:
        mov     al, [BDA_CURSOR_POSITIONS + 1]  ; row
        mov     ah, COLUMNS
        mul     ah
        mov     bl, [BDA_CURSOR_POSITIONS]      ; column
        xor     bh, bh
        add     bx, ax
        mov     dx, CRTC_INDEX
        mov     al, CRTC_CURSOR_HIGH
        mov     ah, bh
        call    WriteIndexedPair
        mov     al, CRTC_CURSOR_LOW
        mov     ah, bl
        call    WriteIndexedPair
        ret

; DH = row, DL = column -> DI = offset of the cell. Clobbers AX.
CellOffset:
        mov     al, dh
        mov     ah, ROW_BYTES
        mul     ah
        mov     di, ax
        mov     al, dl
        xor     ah, ah
        shl     ax, 1
        add     di, ax
        ret

; ---------------------------------------------------------------------------
; INT 10h.

Int10Handler:
        cmp     ah, FUNCTION_COUNT
        jae     .unknown
        push    ds
        push    es
        pusha
        mov     bp, sp
        sub     sp, LOCALS_SIZE
        cld
        push    word BDA_SEGMENT
        pop     ds
        movzx   si, ah
        shl     si, 1
        call    [cs:FunctionTable + si]
        mov     sp, bp
        popa
        pop     es
        pop     ds
.unknown:
        iret

FunctionTable:
        dw      SetMode                         ; 00h
        dw      SetCursorShape                  ; 01h
        dw      SetCursorPosition               ; 02h
        dw      GetCursorPosition               ; 03h
        dw      NoFunction                      ; 04h
        dw      SelectPage                      ; 05h
        dw      ScrollUp                        ; 06h
        dw      ScrollDown                      ; 07h
        dw      ReadCharacter                   ; 08h
        dw      WriteCharacterAndAttribute      ; 09h
        dw      WriteCharacter                  ; 0Ah
        dw      NoFunction                      ; 0Bh
        dw      NoFunction                      ; 0Ch
        dw      NoFunction                      ; 0Dh
        dw      Teletype                        ; 0Eh
        dw      GetMode                         ; 0Fh
        dw      NoFunction                      ; 10h
        dw      NoFunction                      ; 11h
        dw      AlternateSelect                 ; 12h
        dw      NoFunction                      ; 13h
        dw      NoFunction                      ; 14h
        dw      NoFunction                      ; 15h
        dw      NoFunction                      ; 16h
        dw      NoFunction                      ; 17h
        dw      NoFunction                      ; 18h
        dw      NoFunction                      ; 19h
        dw      DisplayCombination              ; 1Ah
FUNCTION_COUNT          equ ($ - FunctionTable) / 2

; The functions: inputs in the registers as the caller passed them (but SI,
; BP and DS, which is the BIOS data area), outputs written into the frame.
; Each may clobber any register except BP.

NoFunction:
        ret

SetMode:
        call    SetMode3
        ret

SetCursorShape:
        mov     [BDA_CURSOR_SHAPE], cx
        mov     dx, CRTC_INDEX
        mov     al, CRTC_CURSOR_START
        mov     ah, ch
        call    WriteIndexedPair
        mov     al, CRTC_CURSOR_END
        mov     ah, cl
        call    WriteIndexedPair
        ret

SetCursorPosition:
        test    bh, bh
        jnz     .done
        mov     [BDA_CURSOR_POSITIONS], dx
        call    UpdateHardwareCursor
.done:
        ret

GetCursorPosition:
        test    bh, bh
        jnz     .done
        mov     ax, [BDA_CURSOR_POSITIONS]
        mov     [bp + FRAME_DX], ax
        mov     ax, [BDA_CURSOR_SHAPE]
        mov     [bp + FRAME_CX], ax
.done:
        ret

SelectPage:
        test    al, al
        jnz     .done
        mov     byte [BDA_ACTIVE_PAGE], 0
        mov     word [BDA_PAGE_START], 0
        mov     dx, CRTC_INDEX
        mov     ax, CRTC_START_HIGH
        call    WriteIndexedPair
        mov     ax, CRTC_START_LOW
        call    WriteIndexedPair
.done:
        ret

ReadCharacter:
        test    bh, bh
        jnz     .done
        mov     dx, [BDA_CURSOR_POSITIONS]
        call    CursorCellOffset
        jc      .done
        mov     ax, TEXT_SEGMENT
        mov     es, ax
        mov     ax, [es:di]
        mov     [bp + FRAME_AX], ax
.done:
        ret

; AH = 09h and 0Ah share this: CX cells from the cursor, clipped to the
; screen. In: AL, BL, BH, CX as the caller gave them; the keep-attribute
; choice from the frame's AH.
WriteCharacterAndAttribute:
WriteCharacter:
        test    bh, bh
        jnz     .done
        mov     dx, [BDA_CURSOR_POSITIONS]
        call    CursorCellOffset
        jc      .done
        mov     ax, SCREEN_CELLS * 2            ; cells left on the screen
        sub     ax, di
        shr     ax, 1
        cmp     cx, ax
        jbe     .count_ok
        mov     cx, ax
.count_ok:
        jcxz    .done
        mov     ax, TEXT_SEGMENT
        mov     es, ax
        mov     ax, [bp + FRAME_AX]
        mov     ah, bl
        cmp     byte [bp + FRAME_AX + 1], 0x09
        jne     .character_only
        rep     stosw
        ret
.character_only:
        mov     [es:di], al
        add     di, 2
        loop    .character_only
.done:
        ret

; DX = cursor (row, column) -> DI = cell offset; CF = 1 when off the screen.
; Clobbers AX.
CursorCellOffset:
        cmp     dh, ROWS
        jae     .off_screen
        cmp     dl, COLUMNS
        jae     .off_screen
        call    CellOffset
        clc
        ret
.off_screen:
        stc
        ret

Teletype:
        mov     dx, [BDA_CURSOR_POSITIONS]
        cmp     dh, ROWS - 1
        jbe     .row_ok
        mov     dh, ROWS - 1
.row_ok:
        cmp     dl, COLUMNS - 1
        jbe     .column_ok
        mov     dl, COLUMNS - 1
.column_ok:
        mov     al, [bp + FRAME_AX]
        cmp     al, 0x0D
        je      .carriage_return
        cmp     al, 0x0A
        je      .line_feed
        cmp     al, 0x08
        je      .backspace
        cmp     al, 0x07
        je      .done

        call    CellOffset
        mov     ax, TEXT_SEGMENT
        mov     es, ax
        mov     al, [bp + FRAME_AX]
        mov     [es:di], al
        inc     dl
        cmp     dl, COLUMNS
        jb      .move
        xor     dl, dl
.line_feed:
        inc     dh
        cmp     dh, ROWS
        jb      .move
        mov     dh, ROWS - 1
        push    dx
        mov     byte [bp + LOCAL_TOP], 0
        mov     byte [bp + LOCAL_BOTTOM], ROWS - 1
        mov     byte [bp + LOCAL_LEFT], 0
        mov     byte [bp + LOCAL_WIDTH], COLUMNS
        mov     byte [bp + LOCAL_ATTRIBUTE], BLANK_ATTRIBUTE
        call    ScrollWindowUpOne
        pop     dx
        jmp     .move
.carriage_return:
        xor     dl, dl
        jmp     .move
.backspace:
        test    dl, dl
        jz      .move
        dec     dl
.move:
        push    word BDA_SEGMENT
        pop     ds
        mov     [BDA_CURSOR_POSITIONS], dx
        call    UpdateHardwareCursor
.done:
        ret

GetMode:
        mov     al, [BDA_VIDEO_CONTROL]
        and     al, KEEP_MEMORY
        or      al, [BDA_VIDEO_MODE]
        mov     ah, [BDA_COLUMNS]
        mov     [bp + FRAME_AX], ax
        mov     al, [BDA_ACTIVE_PAGE]
        mov     [bp + FRAME_BX + 1], al
        ret

AlternateSelect:
        cmp     bl, 0x10
        jne     .done
        mov     word [bp + FRAME_BX], 0x0003
        mov     word [bp + FRAME_CX], 0x0009
.done:
        ret

DisplayCombination:
        cmp     al, 0x01
        ja      .done
        mov     byte [bp + FRAME_AX], 0x1A
        test    al, al
        jnz     .done
        mov     word [bp + FRAME_BX], 0x0008
.done:
        ret

; ---------------------------------------------------------------------------
; Scrolling. The window comes in the locals (top, bottom, left, width,
; attribute); DS and ES are set to the text buffer.

ScrollUp:
ScrollDown:
        call    ClipWindow
        jc      .done
        mov     al, [bp + FRAME_AX]             ; lines
        mov     ah, [bp + LOCAL_BOTTOM]
        sub     ah, [bp + LOCAL_TOP]
        inc     ah                              ; window height
        test    al, al
        jz      .blank
        cmp     al, ah
        jae     .blank
        movzx   cx, al
.line:
        push    cx
        cmp     byte [bp + FRAME_AX + 1], 0x06
        jne     .down
        call    ScrollWindowUpOne
        jmp     .next
.down:
        call    ScrollWindowDownOne
.next:
        pop     cx
        loop    .line
.done:
        ret
.blank:
        mov     dh, [bp + LOCAL_TOP]
.blank_row:
        call    BlankRow
        inc     dh
        cmp     dh, [bp + LOCAL_BOTTOM]
        jbe     .blank_row
        ret

; Locals from the caller's CX, DX and BH, clipped to the screen. CF = 1 when
; nothing is left of the window.
ClipWindow:
        mov     cx, [bp + FRAME_CX]
        mov     dx, [bp + FRAME_DX]
        cmp     dh, ROWS - 1
        jbe     .bottom_ok
        mov     dh, ROWS - 1
.bottom_ok:
        cmp     dl, COLUMNS - 1
        jbe     .right_ok
        mov     dl, COLUMNS - 1
.right_ok:
        cmp     ch, dh
        ja      .empty
        cmp     cl, dl
        ja      .empty
        mov     [bp + LOCAL_TOP], ch
        mov     [bp + LOCAL_BOTTOM], dh
        mov     [bp + LOCAL_LEFT], cl
        sub     dl, cl
        inc     dl
        mov     [bp + LOCAL_WIDTH], dl
        mov     al, [bp + FRAME_BX + 1]
        mov     [bp + LOCAL_ATTRIBUTE], al
        clc
        ret
.empty:
        stc
        ret

; Rows top+1..bottom move up one; the bottom row is blanked. Clobbers AX, CX,
; DX, SI, DI, DS, ES.
ScrollWindowUpOne:
        mov     ax, TEXT_SEGMENT
        mov     ds, ax
        mov     es, ax
        mov     dh, [bp + LOCAL_TOP]
.row:
        cmp     dh, [bp + LOCAL_BOTTOM]
        jae     .blank
        mov     dl, [bp + LOCAL_LEFT]
        call    CellOffset
        lea     si, [di + ROW_BYTES]
        movzx   cx, byte [bp + LOCAL_WIDTH]
        rep     movsw
        inc     dh
        jmp     .row
.blank:
        jmp     BlankRow

; Rows top..bottom-1 move down one; the top row is blanked.
ScrollWindowDownOne:
        mov     ax, TEXT_SEGMENT
        mov     ds, ax
        mov     es, ax
        mov     dh, [bp + LOCAL_BOTTOM]
.row:
        cmp     dh, [bp + LOCAL_TOP]
        jbe     .blank
        mov     dl, [bp + LOCAL_LEFT]
        call    CellOffset
        lea     si, [di - ROW_BYTES]
        movzx   cx, byte [bp + LOCAL_WIDTH]
        rep     movsw
        dec     dh
        jmp     .row
.blank:
        jmp     BlankRow

; Row DH of the window: spaces with the locals' attribute. Clobbers AX, CX,
; DL, DI, ES.
BlankRow:
        mov     ax, TEXT_SEGMENT
        mov     es, ax
        mov     dl, [bp + LOCAL_LEFT]
        call    CellOffset
        movzx   cx, byte [bp + LOCAL_WIDTH]
        mov     ah, [bp + LOCAL_ATTRIBUTE]
        mov     al, ' '
        rep     stosw
        ret

; ---------------------------------------------------------------------------
; Padding to whole blocks; the last byte is the checksum.

        times   (BLOCK_SIZE - 1) - (($ - $$) % BLOCK_SIZE) db 0
Checksum:               db 0
RomEnd:
