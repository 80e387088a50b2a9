; The loader MBR's boot code (bytes 0-425 of sector 0).
;
; Bytes 0x1AA-0x1B7 of the same sector hold the loader record written with
; this code: the absolute sector of the loader boot sector (u32 at 0x1AA) and
; the BIOS number of the disk that holds it (u32 at 0x1B2, low byte used),
; the record's length 14 at 0x1B6.  Bytes 0x1B8-0x1FF (disk signature and
; partition table) stay as they were.
;
; The code moves itself to 0:0600, reads that sector of that disk to 0:7C00
; (through the BIOS disk extensions when the drive offers them, else by CHS
; with the geometry the BIOS reports), checks its 0xAA55 signature and jumps
; to it with DL = the loader's drive.
        bits 16
        org 0x0600

RELOCATED       equ 0x0600
LOADED          equ 0x7C00
RECORD_SECTOR   equ RELOCATED + 0x1AA
RECORD_DRIVE    equ RELOCATED + 0x1B2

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
        mov dl, [RECORD_DRIVE]
        mov [drive], dl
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
        mov eax, [RECORD_SECTOR]
        mov [packet_lba], eax
        mov si, packet
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jnc .loaded
        jmp .retry

.chs:                                   ; LBA -> CHS by the drive's geometry
        mov ah, 0x08
        mov dl, [drive]
        xor di, di
        int 0x13
        jc .retry
        and cx, 0x3F                    ; sectors per track
        jz .retry
        movzx ebx, cx
        movzx eax, dh
        inc ax                          ; heads
        mul bx
        mov [per_cylinder], ax          ; heads * sectors per track
        mov eax, [RECORD_SECTOR]
        xor edx, edx
        movzx ecx, word [per_cylinder]
        div ecx                         ; eax = cylinder, edx = rest
        cmp eax, 1023
        ja .too_far
        push ax
        mov ax, dx
        div bl                          ; al = head, ah = sector - 1
        mov dh, al
        mov cl, ah
        inc cl
        pop ax
        mov ch, al                      ; cylinder bits 0-7
        shl ah, 6
        or cl, ah                       ; cylinder bits 8-9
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
.too_far:
        mov si, load_error
        jmp fail

.loaded:
        cmp word [LOADED + 510], 0xAA55
        je .boot
        mov si, no_loader
        jmp fail
.boot:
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

drive:          db 0
tries:          db 0
per_cylinder:   dw 0

load_error: db "Error loading the boot loader", 0
no_loader:  db "Missing boot loader", 0

%if ($ - $$) > 426
%error "the boot code must end before byte 426"
%endif
        times 426 - ($ - $$) db 0
