; The boot area the NTFS processor writes at the start of the volumes it
; formats: 3362 bytes, the boot sector followed by the start of the second
; stage.  The format fills in the parameter block (sector and cluster
; sizes, geometry, hidden sectors, total sectors, the places of the MFT and
; of its mirror, the record and index sizes, the serial number); every
; other parameter byte stays as it is here.
;
; This loader does not start an operating system yet: it reports that the
; system loader cannot be found and waits for a restart.  The second stage
; holds only its data, the UTF-16 names of the loader file and of the
; directory index it is to be looked up in.

        bits 16
        org 0x7C00

BASE            equ 0x7C00
TEMPLATE_BYTES  equ 3362

        jmp short start                 ; EB 52 90: the entry at offset 84
        nop
        db "NTFS    "                   ; OEM name
        times 21 - ($ - $$) db 0        ; sector and cluster sizes: by the format
        db 0xF8                         ; media descriptor (fixed disk)
        times 36 - ($ - $$) db 0        ; geometry and hidden sectors: by the format
        db 0x80                         ; BIOS drive number
        db 0
        db 0x80                         ; extended boot signature
        times 84 - ($ - $$) db 0        ; sizes, places, codes, serial: by the format

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, BASE
        sti
        cld
        mov si, missing
        call print
        mov si, restart
        call print
.wait:
        hlt
        jmp .wait

; Writes the zero-terminated text at DS:SI through the BIOS.
print:
        lodsb
        test al, al
        jz .done
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp print
.done:
        ret

read_error:     db "A disk read error occurred", 13, 10, 0
missing:        db "NTLDR is missing", 13, 10, 0
compressed:     db "NTLDR is compressed", 13, 10, 0
restart:        db "Press Ctrl+Alt+Del to restart", 13, 10, 0

%if ($ - $$) > 510
  %error "the boot sector's code is too long"
%endif
        times 510 - ($ - $$) db 0
        dw 0xAA55

; Second stage: the names it works with, each a UTF-16 length and text.
loader_name:    dw 5
                dw __utf16__("NTLDR")
index_name:     dw 4
                dw __utf16__("$I30")

        times TEMPLATE_BYTES - ($ - $$) db 0
