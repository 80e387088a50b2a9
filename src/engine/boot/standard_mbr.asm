; The program's standard MBR boot code (bytes 0-425 of sector 0).
;
; The BIOS loads sector 0 to 0:7C00 and jumps to it with DL = the boot
; drive.  The code moves itself to 0:0600, finds the active entry of the
; partition table, reads that partition's first sector to 0:7C00 (through
; the BIOS extensions when the drive offers them, else by the entry's CHS
; address), checks its 0xAA55 signature and jumps to it with DL = the drive
; and DS:SI = the entry, as boot sectors expect.
        bits 16
        org 0x0600

RELOCATED       equ 0x0600
LOADED          equ 0x7C00
ENTRIES         equ RELOCATED + 446

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, LOADED
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, LOADED
        mov di, RELOCATED
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov [drive], dl
        mov si, ENTRIES
        mov cx, 4
.find:
        test byte [si], 0x80
        jnz .found
        add si, 16
        loop .find
        mov si, no_active
        jmp fail

.found:
        mov [entry], si
        mov byte [tries], 3
.read:
        mov ah, 0x41                    ; are the BIOS extensions there?
        mov bx, 0x55AA
        mov dl, [drive]
        int 0x13
        jc .chs
        cmp bx, 0xAA55
        jne .chs
        test cl, 1
        jz .chs
        mov si, [entry]
        mov ax, [si + 8]
        mov [packet_lba], ax
        mov ax, [si + 10]
        mov [packet_lba + 2], ax
        mov si, packet
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jnc .loaded
        jmp .retry
.chs:
        mov si, [entry]
        mov dh, [si + 1]
        mov cx, [si + 2]
        mov bx, LOADED
        mov ax, 0x0201
        mov dl, [drive]
        int 0x13
        jnc .loaded
.retry:
        xor ax, ax                      ; reset the drive and try again
        mov dl, [drive]
        int 0x13
        dec byte [tries]
        jnz .read
        mov si, load_error
        jmp fail

.loaded:
        cmp word [LOADED + 510], 0xAA55
        je .boot
        mov si, no_system
        jmp fail
.boot:
        mov si, [entry]
        mov dl, [drive]
        jmp 0:LOADED

fail:                                   ; prints the text at SI and stops
        lodsb
        test al, al
        jz .stop
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp fail
.stop:
        hlt
        jmp .stop

packet:                                 ; extended read request: 1 sector to 0:7C00
        db 0x10, 0
        dw 1
        dw LOADED, 0
packet_lba:
        dd 0, 0

drive:  db 0
tries:  db 0
entry:  dw 0

no_active:  db "Invalid partition table", 0
load_error: db "Error loading operating system", 0
no_system:  db "Missing operating system", 0

%if ($ - $$) > 426
%error "the boot code must end before byte 426"
%endif
        times 426 - ($ - $$) db 0
