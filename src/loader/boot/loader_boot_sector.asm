; The loader boot sector (one 512-byte sector stored in the loader area).
;
; The loader MBR loads it to 0:7C00 and jumps to it with DL = its drive.  It
; reads the sector list of the loader image (the absolute sector written
; into the patch record at offset 113 + 76), then every sector the list
; names, in order, to 1000:0000 onwards (at most 128 sectors, 64 KiB), and
; jumps to 1000:0000 with DL = the drive.  Reads go through the BIOS disk
; extensions when the drive offers them, else by CHS with the geometry of
; the patch record (heads at +80, sectors per track at +82).  Any failure
; shows the "Non-system disk" message and restarts the boot after a key.
;
; Fixed points, relied on by the program that writes the loader area:
;   0    E9 C8 00: jump to the code at 203
;   113  the 84-byte patch record; in this image its last 12 bytes hold the
;        tag "PATCH FIELDS" by which the record is found
;   441  the message "\rNon-system disk, press any key..."
;   477  the 8.3 name "LODEKIT SYS"
;   510  0x55 0xAA
        bits 16
        org 0x7C00

BASE            equ 0x7C00
PATCH           equ BASE + 113
PATCH_INDEX     equ PATCH + 72
PATCH_LIST      equ PATCH + 76
PATCH_HEADS     equ PATCH + 80
PATCH_SPT       equ PATCH + 82
LIST            equ 0x7E00          ; the list sector is read here
LIST_END        equ LIST + 512
IMAGE_SEGMENT   equ 0x1000

        jmp near code                   ; E9 C8 00

; ---- data (offsets 3 to 112) ----------------------------------------------
packet:                                 ; extended read request: 1 sector
        db 0x10, 0
        dw 1
packet_offset:  dw 0
packet_segment: dw 0
packet_lba:     dd 0, 0
drive:          db 0
        times 113 - ($ - $$) db 0

; ---- patch record (offsets 113 to 196) ------------------------------------
        times 72 db 0
        db "PATCH FIELDS"
        times 197 - ($ - $$) db 0
        times 203 - ($ - $$) db 0

; ---- code (offsets 203 to 440) --------------------------------------------
code:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, BASE
        mov ds, ax
        sti
        cld
        mov [drive], dl
        mov eax, [PATCH_LIST]
        test eax, eax
        jz fail
        mov bx, LIST >> 4
        call read_sector
        mov si, LIST
        mov bx, IMAGE_SEGMENT
.next:
        lodsd                           ; the next sector of the image
        test eax, eax
        jz .start
        push si
        call read_sector
        pop si
        add bx, 512 >> 4
        cmp si, LIST_END
        jb .next
.start:
        mov dl, [drive]
        jmp IMAGE_SEGMENT:0

; Reads the sector EAX of the drive to BX:0000.
read_sector:
        pushad
        mov [packet_lba], eax
        mov [packet_segment], bx
        mov es, bx
        mov ah, 0x41                    ; are the BIOS extensions there?
        mov bx, 0x55AA
        mov dl, [drive]
        int 0x13
        jc .chs
        cmp bx, 0xAA55
        jne .chs
        test cl, 1
        jz .chs
        mov si, packet
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jc fail
        popad
        ret
.chs:
        mov eax, [packet_lba]
        xor edx, edx
        movzx ecx, word [PATCH_SPT]
        jecxz fail
        div ecx                         ; eax = track, edx = sector - 1
        inc dx
        mov di, dx
        xor edx, edx
        movzx ecx, word [PATCH_HEADS]
        jecxz fail
        div ecx                         ; eax = cylinder, edx = head
        cmp eax, 1023
        ja fail
        mov dh, dl                      ; head
        mov cx, di                      ; cl = sector (from 1)
        mov ch, al                      ; cylinder bits 0-7
        shl ah, 6
        or cl, ah                       ; cylinder bits 8-9
        xor bx, bx
        mov ax, 0x0201
        mov dl, [drive]
        int 0x13
        jc fail
        popad
        ret

fail:                                   ; the message, a key, another boot
        mov si, message
.print:
        lodsb
        test al, al
        jz .wait
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp .print
.wait:
        xor ax, ax
        int 0x16
        int 0x19

%if ($ - $$) > 441
%error "the code must end before the message at 441"
%endif
        times 441 - ($ - $$) db 0
message:
        db 13, "Non-system disk, press any key...", 0
        times 477 - ($ - $$) db 0
        db "LODEKIT SYS"
        times 510 - ($ - $$) db 0
        dw 0xAA55
