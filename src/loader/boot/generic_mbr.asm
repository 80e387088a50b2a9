; A complete MBR boot program (one 512-byte sector; bytes 440-509, the disk
; signature and the partition table, are left zero for the table that the
; sector is combined with).
;
; The BIOS loads it to 0:7C00 with DL = the boot drive.  It moves itself to
; 0:0600, finds the active entry of the table; when that entry is an
; extended partition (type 0x05 or 0x0F) it reads the extended boot records
; of the chain and takes the active entry there.  The chosen partition's
; first sector is read to 0:7C00 (through the BIOS disk extensions when the
; drive offers them, else by CHS with the geometry the BIOS reports) and,
; with its 0xAA55 signature, run with DL = the drive and DS:SI = its entry.
; On failure it prints "\r\nMBR Error " and a digit (1 no active partition,
; 2 read error, 3 no boot signature), waits for a key and asks the BIOS to
; boot from the next device (the floppy first).
        bits 16
        org 0x0600

RELOCATED       equ 0x0600
LOADED          equ 0x7C00
TABLE           equ RELOCATED + 446
EBR_BUFFER      equ 0x0800          ; extended boot records are read here
EBR_TABLE       equ EBR_BUFFER + 446
MAX_CHAIN       equ 64              ; extended boot records followed at most
; Working variables, below the relocated code.
drive           equ 0x0500
chain           equ 0x0501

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
        mov si, TABLE
        call find_active
        jc no_active
        mov byte [chain], MAX_CHAIN     ; ebr_base starts 0: primary entries count from 0
.follow:
        mov al, [si + 4]
        cmp al, 0x05
        je .extended
        cmp al, 0x0F
        je .extended
        ; A data partition: its first sector is relative to the table read.
        mov eax, [si + 8]
        add eax, [ebr_base]
        mov bx, LOADED
        call read_sector                ; keeps SI, the entry
        jc read_error
        cmp word [LOADED + 510], 0xAA55
        jne no_signature
        mov dl, [drive]
        jmp 0:LOADED
.extended:
        ; The extended partition's start is the base of its links; each
        ; record's data entry is relative to the record itself.
        dec byte [chain]
        jz no_active
        mov eax, [si + 8]
        add eax, [extended_start]
        cmp dword [extended_start], 0
        jne .linked
        mov [extended_start], eax
.linked:
        mov [ebr_base], eax
        mov bx, EBR_BUFFER
        call read_sector
        jc read_error
        cmp word [EBR_BUFFER + 510], 0xAA55
        jne no_signature
        mov si, EBR_TABLE
        call find_active
        jnc .follow
        ; No active entry here: follow the link (the second entry).
        mov si, EBR_TABLE + 16
        cmp byte [si + 4], 0
        je no_active
        jmp .extended

; The active entry of the four at SI (carry set when there is none).
find_active:
        mov cx, 4
.next:
        test byte [si], 0x80
        jnz .found
        add si, 16
        loop .next
        stc
        ret
.found:
        clc
        ret

; Reads sector EAX of the drive to 0:BX; carry set on failure.
read_sector:
        pushad
        mov [packet_lba], eax
        mov [packet_offset], bx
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
        jmp .result
.chs:
        mov ah, 0x08
        mov dl, [drive]
        xor di, di
        int 0x13
        jc .failed
        and cx, 0x3F                    ; sectors per track
        jz .failed
        movzx ebx, cx
        movzx eax, dh
        inc ax                          ; heads
        mul bx
        movzx ecx, ax                   ; heads * sectors per track
        mov eax, [packet_lba]
        xor edx, edx
        div ecx                         ; eax = cylinder, edx = rest
        cmp eax, 1023
        ja .failed
        push ax
        mov ax, dx
        div bl                          ; al = head, ah = sector - 1
        mov dh, al
        mov cl, ah
        inc cl
        pop ax
        mov ch, al
        shl ah, 6
        or cl, ah
        mov bx, [packet_offset]
        mov ax, 0x0201
        mov dl, [drive]
        int 0x13
.result:
        jnc .done
.failed:
        popad
        stc
        ret
.done:
        popad
        clc
        ret

no_active:
        mov al, '1'
        jmp fail
read_error:
        mov al, '2'
        jmp fail
no_signature:
        mov al, '3'
fail:
        mov [digit], al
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
        int 0x18                        ; the BIOS boots the next device

packet:
        db 0x10, 0
        dw 1
packet_offset:  dw 0
        dw 0
packet_lba:     dd 0, 0

ebr_base:       dd 0
extended_start: dd 0

message:        db 13, 10, "MBR Error "
digit:          db "0", 13, 10, "Press any key to boot from floppy", 0

%if ($ - $$) > 440
%error "the code must end before the disk signature at 440"
%endif
        times 510 - ($ - $$) db 0
        dw 0xAA55
