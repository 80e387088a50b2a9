; The boot sectors the FAT processor writes into the volumes it formats,
; resizes and copies: one program, assembled once per FAT type and boot-code
; kind (assemble_templates.cmake holds the list).
;
; The BIOS (or a master boot record) loads sector 0 of the volume to 0:7C00
; and jumps to it with DL = the drive.  The program finds its boot file in
; the root directory, loads the file's clusters in chain order and starts
; it the way that file expects:
;
;   kind 1  IO.SYS: its first 2 KiB to 0070:0000, entered at 0070:0200
;   kind 3  NTLDR: the file to 2000:0000 (at most 512 KiB), entered there
;           (kind 2, CMLDR, is the kind-3 sector with the name changed)
;   kind 4  BOOTMGR: as kind 3
;   kind 5  PTSDOS.SYS: the file to 0070:0000 (up to 7A00), entered there
;   kinds 6 to 8  the product's own loader (the 8.3 name in the sector at
;           440 for kind 6, at 477 for kinds 7 and 8, "LODEKIT SYS" here):
;           the file to 1000:0000 (at most 576 KiB), entered there
;
; and always with DL = the drive, BP = 7C00 (the boot sector with its
; parameter block, the geometry the program used at 24 and 26) and the
; stack below 7C00.  The three own variants differ in how they read:
; kind 6 by cylinder, head and sector with the BIOS's geometry (INT 13h
; AH 08h), for BIOSes without the disk extensions; kind 7 through the
; extensions only (INT 13h AH 42h); kind 8, like the other kinds, through the
; extensions and by CHS with the parameter block's geometry when an extended
; read fails (a CHS read reaches the first 2 GiB).  Sectors are read one at
; a time, the parameter block's hidden sectors added, so the volume may lie
; anywhere on the disk.
;
; FAT12 and FAT16 share one program (the parameter block ends at 62): the
; FAT width follows the file-system type the formatter wrote at 54.  The
; FAT32 program (parameter block up to 90) walks the root directory's
; chain.  FAT32 kinds 1, 3 and 4 come in two sectors: sector 0 reads the
; second one from reserved sector 2 (kind 1) or 12 (kinds 3 and 4) of the
; volume to 0:7E00 and goes on there; the others are one sector.
;
; Defines: FAT32 (0 or 1), KIND (1, 3 to 8).

        bits 16
        org 0x7C00

%ifndef FAT32
  %error "FAT32 must be defined"
%endif
%ifndef KIND
  %error "KIND must be defined"
%endif

BASE            equ 0x7C00
BUF             equ 0x9000          ; a directory sector (up to 4 KiB)
FATBUF          equ 0xA000          ; two FAT sectors (up to 8 KiB)
DATA_START      equ -4              ; [bp-4]: first data sector (dword)
FAT12           equ -5              ; [bp-5]: 1 on FAT12

READ_CHS        equ 1
READ_LBA        equ 2

%if FAT32
  CODE_AT       equ 90
  DRIVE         equ 64
%else
  CODE_AT       equ 62
  DRIVE         equ 36
%endif

; Per kind: OEM name, boot file, load segment, entry offset, the segment the
; load must not pass, the reads used, where the name lies (0: with the
; code), the continuation sector (0: one sector).
%assign NAME_AT 0
%assign CONTINUATION 0
%if KIND == 1
  %define OEM "MSWIN4.1"
  %define FILE "IO      SYS"
  LOAD_SEG      equ 0x0070
  ENTRY         equ 0x0200
  LIMIT_SEG     equ 0x00F0
  READS         equ READ_CHS | READ_LBA
  %if FAT32
    %assign CONTINUATION 2
  %endif
%elif KIND == 3 || KIND == 4
  %if KIND == 3
    %define OEM "MSWIN4.1"
    %define FILE "NTLDR      "
  %else
    %define OEM "MSDOS5.0"
    %define FILE "BOOTMGR    "
  %endif
  LOAD_SEG      equ 0x2000
  ENTRY         equ 0
  LIMIT_SEG     equ 0xA000
  READS         equ READ_CHS | READ_LBA
  %if FAT32
    %assign CONTINUATION 12
  %endif
%elif KIND == 5
  %define OEM "PTSDOS70"
  %define FILE "PTSDOS  SYS"
  LOAD_SEG      equ 0x0070
  ENTRY         equ 0
  LIMIT_SEG     equ 0x07A0
  READS         equ READ_CHS | READ_LBA
%elif KIND >= 6 && KIND <= 8
  %define OEM "LODEKIT0"
  %define FILE "LODEKIT SYS"
  LOAD_SEG      equ 0x1000
  ENTRY         equ 0
  LIMIT_SEG     equ 0xA000
  %if KIND == 6
    READS       equ READ_CHS
    %assign NAME_AT 440
  %elif KIND == 7
    READS       equ READ_LBA
    %assign NAME_AT 477
  %else
    READS       equ READ_CHS | READ_LBA
    %assign NAME_AT 477
  %endif
%else
  %error "no such boot-code kind"
%endif

%if NAME_AT
  NAME          equ BASE + NAME_AT
%else
  NAME          equ file_name
%endif

; ---- sector 0: jump, OEM name, parameter block ----------------------------
        jmp short start
        nop
        db OEM
        times CODE_AT - ($ - $$) db 0

; ---- code ------------------------------------------------------------------
start:
        xor ax, ax
        mov ss, ax
        mov sp, BASE - 16
        mov bp, BASE
        mov ds, ax
        mov es, ax
        cld
        mov [bp + DRIVE], dl
%if READS == READ_CHS
        ; The BIOS's geometry replaces the parameter block's.
        mov ah, 0x08
        xor di, di
        int 0x13
        push ds
        pop es
        jc .geometry_kept
        and cx, 0x3F
        mov [bp + 24], cx
        mov dl, dh
        mov dh, 0
        inc dx
        mov [bp + 26], dx
.geometry_kept:
%endif
%if CONTINUATION
        ; The rest of the program lies in a reserved sector.
        mov eax, CONTINUATION
        mov bx, BASE + 512
        call read_sector
        cmp word [BASE + 1022], 0xAA55
        jne fail
        jmp continuation
%else
        jmp find_file
%endif

; Reads sector EAX of the volume to ES:BX; every register kept.  A failure
; ends in `fail`.
read_sector:
        pushad
        add eax, [bp + 28]
%if READS & READ_LBA
        push dword 0
        push eax
        push es
        push bx
        push byte 1
        push byte 16
        mov si, sp
        mov dl, [bp + DRIVE]
        mov ah, 0x42
        int 0x13
        mov eax, [si + 4]
        lea sp, [si + 16]
  %if READS & READ_CHS
        jnc .done                       ; else by CHS
  %endif
%endif
%if READS & READ_CHS
        push eax
        pop ax
        pop dx
        div word [bp + 24]
        inc dx
        mov cl, dl                      ; sector
        xor dx, dx
        div word [bp + 26]
        mov dh, dl                      ; head
        mov ch, al                      ; cylinder, low 8 bits
        shl ah, 6
        or cl, ah                       ; cylinder bits 8 and 9
        mov dl, [bp + DRIVE]
        mov ax, 0x0201
        int 0x13
%endif
.done:
        popad
        jc fail
        ret

; Shows the message, waits for a key and lets the BIOS try the next device.
fail:
        mov si, message
.show:
        lodsb
        test al, al
        jz .key
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp .show
.key:
        xor ax, ax
        int 0x16
        int 0x19

%if CONTINUATION
file_name:
        db FILE
  %if KIND == 1
        db "MSDOS   SYS"                ; the system's second file
  %endif
message:
        db 13, 10, "Boot error", 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
; ---- the continuation sector, at 0:7E00 ------------------------------------
continuation:
%endif

; ---- the boot file's first cluster ----------------------------------------
find_file:
%if FAT32
        movzx eax, byte [bp + 16]
        mul dword [bp + 36]
        movzx ecx, word [bp + 14]
        add eax, ecx
        mov [bp + DATA_START], eax
        mov eax, [bp + 44]
.directory_cluster:
        push eax
        call cluster_sector
.directory_sector:
        call search_sector
        je .found
        inc eax
        loop .directory_sector
        pop eax
        call next_cluster
        jnc .directory_cluster
        jmp fail
.found:
        push word [di + 20]
        push word [di + 26]
        pop eax
%else
        mov ax, [bp + 17]
        xor dx, dx
        mov cx, [bp + 11]
        shr cx, 5
        div cx
        xchg cx, ax                     ; the root directory's sectors
        mov al, [bp + 16]
        cbw
        mul word [bp + 22]
        add ax, [bp + 14]
        adc dx, 0                       ; its first sector
        push dx
        push ax
        add ax, cx
        adc dx, 0
        mov [bp + DATA_START], ax
        mov [bp + DATA_START + 2], dx
        pop eax
        ; The file-system type the formatter wrote: "FAT12   " or "FAT16   ".
        cmp byte [bp + 58], '2'
        sete byte [bp + FAT12]
.directory_sector:
        call search_sector
        je .found
        inc eax
        loop .directory_sector
        jmp fail
.found:
        movzx eax, word [di + 26]
%endif

; ---- the file's clusters, in chain order ----------------------------------
        push word LOAD_SEG
        pop es
        mov di, [bp + 11]
        shr di, 4                       ; paragraphs a sector
.cluster:
        push eax
        call cluster_sector
.sector:
        mov dx, es
        add dx, di
        cmp dx, LIMIT_SEG
        ja start_file
        xor bx, bx
        call read_sector
        mov es, dx
        inc eax
        loop .sector
        pop eax
        call next_cluster
        jnc .cluster

start_file:
        mov dl, [bp + DRIVE]
        jmp LOAD_SEG:ENTRY

; Reads sector EAX to BUF and looks for the boot file's entry: ZF set and DI
; at the entry when found.  CX kept.
search_sector:
        push cx
        mov bx, BUF
        call read_sector
        mov di, bx
.entry:
        push di
        mov si, NAME
        mov cx, 11
        repe cmpsb
        pop di
        je .out
        add di, 32
        mov cx, di
        sub cx, bx
        cmp cx, [bp + 11]
        jb .entry
        or cx, 1                         ; ZF clear
.out:
        pop cx
        ret

; The first sector of cluster EAX in EAX, the sectors per cluster in ECX.
cluster_sector:
        dec eax
        dec eax
        movzx ecx, byte [bp + 13]
        mul ecx
        add eax, [bp + DATA_START]
        ret

; The successor of cluster EAX in EAX; CF set at the end of the chain (or
; on a free or reserved entry).  ES and the other registers kept but EDX.
next_cluster:
        push es
        push bx
        push ecx
        push ds
        pop es
        mov ecx, eax
%if FAT32
        shl eax, 2
%else
        cmp byte [bp + FAT12], 0
        je .offset
        shr eax, 1
.offset:
        add eax, ecx                    ; the entry's byte in the FAT
%endif
        xor edx, edx
        movzx ebx, word [bp + 11]
        div ebx
        movzx ebx, word [bp + 14]
        add eax, ebx
        mov bx, FATBUF
        call read_sector
        inc eax
        add bx, [bp + 11]
        call read_sector
        mov si, dx
%if FAT32
        mov eax, [si + FATBUF]
        and eax, 0x0FFFFFFF
        cmp eax, 0x0FFFFFF8
%else
        movzx eax, word [si + FATBUF]
        cmp byte [bp + FAT12], 0
        je .width
        test cl, 1
        jz .even
        shr ax, 4
.even:
        and ah, 0x0F
        cmp ax, 0x0FF8
        jb .width
        mov ax, 0xFFFF                  ; a FAT12 end is a FAT16 end
.width:
        cmp ax, 0xFFF8
%endif
        cmc
        pop ecx
        pop bx
        pop es
        ret

%if CONTINUATION
        times 1022 - ($ - $$) db 0
        dw 0xAA55
%else
  %if NAME_AT
        times NAME_AT - ($ - $$) db 0
        db FILE
  %else
file_name:
        db FILE
    %if KIND == 1
        db "MSDOS   SYS"
    %endif
  %endif
message:
        db 13, 10, "Boot error", 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
%endif
