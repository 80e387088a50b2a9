; The boot area the NTFS processor writes at the start of the volumes it
; formats: the boot sector followed by the second stage, AREA_BYTES long
; (3362 unless the build says otherwise; the resize into larger clusters
; also keeps a 4037-byte build, and the tag at the start of the second stage
; tells the builds apart from each other and from other boot code).  The
; format fills in the parameter block (sector and cluster sizes, geometry,
; hidden sectors, total sectors, the places of the MFT and of its mirror,
; the record and index sizes, the serial number); every other parameter
; byte stays as it is here.
;
; The BIOS (or a master boot record) loads sector 0 of the volume to
; 0:7C00 and jumps to it with DL = the drive.  The boot sector reads the
; whole boot area (from the volume's first sector, the parameter block's
; hidden sectors added, through the BIOS disk extensions) and goes on in the
; second stage, which:
;
;   - reads MFT record 0 from the MFT's first cluster and keeps its data
;     attribute, through which every other record is read;
;   - looks the loader's name up in the root directory's file-name index
;     (record 5): the index root's entries, then down the index blocks of
;     the index allocation, names compared as the index sorts them
;     (ASCII letters without case);
;   - loads the loader file's unnamed data (resident, or through its run
;     list; at most 512 KiB, not compressed) to 2000:0000 and starts it
;     there with DL = the drive.
;
; Records and index blocks must be whole sectors; update sequences are
; applied to both.  Sectors are read one at a time.  Failures end with one
; of the boot sector's messages and a request to restart.

        bits 16
        org 0x7C00

BASE            equ 0x7C00
%ifndef AREA_BYTES
  %define AREA_BYTES 3362
%endif
%defstr AREA_TEXT AREA_BYTES
TEMPLATE_BYTES  equ AREA_BYTES

; Parameter block fields.
BPS             equ BASE + 11           ; bytes per sector (word)
SPC             equ BASE + 13           ; sectors per cluster (byte)
HIDDEN          equ BASE + 28           ; hidden sectors (dword)
MFT_LCN         equ BASE + 48           ; first cluster of the MFT (qword)
RECORD_CODE     equ BASE + 64           ; clusters per record, or -log2(bytes)
INDEX_CODE      equ BASE + 68           ; clusters per index block, or -log2(bytes)

; Memory, all in segment 0 but the loaded file.
DRIVE           equ 0x0500              ; the boot drive (byte)
MFT_RECORD      equ 0x1000              ; MFT record 0 (up to 4 KiB)
RECORD          equ 0x2000              ; the root's record, then the loader's
INDEX_BLOCK     equ 0x3000              ; one index block (up to 16 KiB)
LOAD_SEG        equ 0x2000              ; the loader file, entered at 2000:0000
LOAD_LIMIT      equ 0x80000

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
        mov [DRIVE], dl
        ; The boot area, sector 0 again included (the same bytes).
        mov ax, TEMPLATE_BYTES - 1
        xor dx, dx
        div word [BPS]
        mov cx, ax
        inc cx
        xor eax, eax
        mov bx, BASE
.read:
        call read_sector
        inc eax
        add bx, [BPS]
        loop .read
        jmp second

; Reads volume sector EAX to ES:BX through the disk extensions.
read_sector:
        pushad
        mov bp, sp
        add eax, [HIDDEN]
        push dword 0
        push eax
        push es
        push bx
        push word 1
        push word 16
        mov si, sp
        mov ah, 0x42
        mov dl, [DRIVE]
        int 0x13
        mov sp, bp
        jc disk_error
        popad
        ret

disk_error:
        mov si, read_error
        jmp fail
missing:
        mov si, not_found
        jmp fail
compressed_file:
        mov si, compressed
fail:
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
not_found:      db "NTLDR is missing", 13, 10, 0
compressed:     db "NTLDR is compressed", 13, 10, 0
restart:        db "Press Ctrl+Alt+Del to restart", 13, 10, 0

%if ($ - $$) > 510
  %error "the boot sector's code is too long"
%endif
        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---- second stage ----

; The tag of this build (16 bytes): the area's size names it.
stage_tag:      db "NTFSBOOT", AREA_TEXT, " v1", 0
%if ($ - stage_tag) != 16
  %error "the tag must be 16 bytes"
%endif

; The names it works with, each a UTF-16 length and text.
loader_name:    dw 5
                dw __utf16__("NTLDR")
index_name:     dw 4
                dw __utf16__("$I30")

cluster_bytes:  dd 0
record_bytes:   dd 0
index_bytes:    dd 0
index_unit:     dd 0                    ; bytes per index VCN
mft_data:       dw 0                    ; MFT record 0's data attribute
index_alloc:    dw 0                    ; the root's index allocation
depth:          db 0
field:          dd 0, 0

second:
        movzx eax, word [BPS]
        movzx ecx, byte [SPC]
        mul ecx
        mov [cluster_bytes], eax
        mov al, [RECORD_CODE]
        call size_of_code
        mov [record_bytes], eax
        mov al, [INDEX_CODE]
        call size_of_code
        mov [index_bytes], eax
        mov ebx, 512
        cmp eax, [cluster_bytes]
        jb .unit
        mov ebx, [cluster_bytes]
.unit:
        mov [index_unit], ebx
        movzx ecx, word [BPS]
        cmp dword [record_bytes], ecx
        jb missing
        cmp dword [record_bytes], 4096
        ja missing
        cmp dword [index_bytes], ecx
        jb missing
        cmp dword [index_bytes], 16384
        ja missing

        ; MFT record 0, straight from the MFT's first cluster.
        mov eax, [MFT_LCN]
        movzx ecx, byte [SPC]
        mul ecx
        mov ecx, [record_bytes]
        mov bx, MFT_RECORD
.mft:
        call read_sector
        inc eax
        movzx edx, word [BPS]
        add bx, dx
        sub ecx, edx
        ja .mft
        mov di, MFT_RECORD
        call check_record
        mov eax, 0x80
        call find_attr
        jc missing
        cmp byte [si + 8], 0
        je missing
        mov [mft_data], si

        ; The root directory's index.
        mov eax, 5
        mov di, RECORD
        call read_record
        mov eax, 0xA0
        call find_attr
        jc .no_allocation
        mov [index_alloc], si
.no_allocation:
        mov eax, 0x90
        call find_attr
        jc missing
        add si, [si + 0x14]             ; the value
        add si, 16                      ; its index header
        add si, [si]                    ; the first entry
        mov byte [depth], 16
.entry:
        cmp word [si + 8], 16
        jb missing
        test byte [si + 12], 2          ; the last entry: only a child
        jnz .child
        call compare_entry
        je .found
        jb .child
        add si, [si + 8]
        jmp .entry
.child:
        test byte [si + 12], 1
        jz missing
        dec byte [depth]
        jz missing
        mov bx, si
        add bx, [si + 8]
        mov eax, [bx - 8]               ; the child's VCN
        call load_index_block
        jmp .entry

.found:
        mov eax, [si]                   ; the loader's record
        mov di, RECORD
        call read_record
        mov eax, 0x80
        call find_attr
        jc missing
        test byte [si + 12], 0xFF
        jnz compressed_file
        cmp byte [si + 8], 0
        jne .nonresident
        mov cx, [si + 0x10]
        add si, [si + 0x14]
        push word LOAD_SEG
        pop es
        xor di, di
        rep movsb
        jmp .start
.nonresident:
        mov ecx, [si + 0x30]            ; data size
        cmp dword [si + 0x34], 0
        jne missing
        cmp ecx, LOAD_LIMIT
        ja missing
        xor eax, eax
        mov dx, LOAD_SEG
.load:
        test ecx, ecx
        jz .start
        mov es, dx
        xor bx, bx
        call read_attr_sector
        movzx ebx, word [BPS]
        add eax, ebx
        cmp ecx, ebx
        jbe .start
        sub ecx, ebx
        shr bx, 4
        add dx, bx
        jmp .load
.start:
        mov dl, [DRIVE]
        jmp LOAD_SEG:0

; EAX = the bytes of a size code in AL (clusters, or -log2 of the bytes).
size_of_code:
        test al, 0x80
        jz .clusters
        mov cl, al
        neg cl
        mov eax, 1
        shl eax, cl
        ret
.clusters:
        movzx eax, al
        mul dword [cluster_bytes]
        ret

; Reads record EAX through the MFT's data attribute to DI (ES = 0) and
; checks it.
read_record:
        pushad
        mul dword [record_bytes]
        mov ecx, [record_bytes]
        mov bx, di
        mov si, [mft_data]
        call read_attr_bytes
        popad
        ; fall through
; The record at DI: its signature, then its update sequence applied.
check_record:
        cmp dword [di], 'FILE'
        jne missing
        ; fall through
; Puts back the words the update sequence of the record or block at DI replaced.
fixup:
        pusha
        mov si, di
        add si, [di + 4]
        mov cx, [di + 6]
        lea bx, [di + 510]
.stride:
        dec cx
        jz .done
        add si, 2
        mov ax, [si]
        mov [bx], ax
        add bx, 512
        jmp .stride
.done:
        popa
        ret

; SI = the first attribute of type EAX in the record at DI; CF when none.
find_attr:
        mov si, di
        add si, [di + 0x14]
.next:
        cmp dword [si], 0xFFFFFFFF
        je .none
        cmp dword [si], eax
        je .found
        mov dx, [si + 4]
        test dx, dx
        jz .none
        add si, dx
        mov dx, si
        sub dx, di
        cmp dx, [record_bytes]
        jb .next
.none:
        stc
        ret
.found:
        clc
        ret

; Reads ECX bytes (whole sectors) from byte EAX of the non-resident
; attribute at SI to ES:BX.
read_attr_bytes:
        pushad
.sector:
        call read_attr_sector
        movzx edx, word [BPS]
        add eax, edx
        add bx, dx
        sub ecx, edx
        ja .sector
        popad
        ret

; Reads the sector at byte EAX of the non-resident attribute at SI to ES:BX.
read_attr_sector:
        pushad
        xor edx, edx
        div dword [cluster_bytes]
        mov edi, edx                    ; the byte within the cluster
        call map_vcn
        jc missing
        movzx ecx, byte [SPC]
        mul ecx
        xchg eax, edi
        xor edx, edx
        movzx ecx, word [BPS]
        div ecx
        add eax, edi
        call read_sector
        popad
        ret

; EAX = the cluster of VCN EAX of the non-resident attribute at SI; CF for
; a VCN the run list does not hold or a hole.
map_vcn:
        push es
        push ebx
        push ecx
        push edx
        push esi
        push edi
        push ebp
        push word 0
        pop es
        mov ebx, eax
        mov edi, [si + 0x10]            ; the first VCN of the extent
        xor ebp, ebp                    ; the run's cluster
        add si, [si + 0x20]             ; the mapping pairs
.pair:
        lodsb
        test al, al
        jz .fail
        mov ch, al
        shr ch, 4                       ; bytes of the cluster offset
        and al, 0x0F
        mov cl, al                      ; bytes of the length
        call load_field
        mov edx, eax
        mov cl, ch
        call load_field
        test ch, ch
        jz .within                      ; a hole
        cmp ch, 4
        jae .add
        push cx
        mov cl, ch
        shl cl, 3
        neg cl
        add cl, 32
        shl eax, cl
        sar eax, cl
        pop cx
.add:
        add ebp, eax
.within:
        mov eax, ebx
        sub eax, edi
        cmp eax, edx
        jb .hit
        add edi, edx
        jmp .pair
.hit:
        test ch, ch
        jz .fail
        add eax, ebp
        clc
        jmp .out
.fail:
        stc
.out:
        pop ebp
        pop edi
        pop esi
        pop edx
        pop ecx
        pop ebx
        pop es
        ret

; EAX = the low 32 bits of the CL-byte (0 to 8) little-endian field at SI;
; SI moves past it.  ES = 0.
load_field:
        push cx
        push di
        xor eax, eax
        mov [field], eax
        mov [field + 4], eax
        mov di, field
        movzx cx, cl
        rep movsb
        pop di
        pop cx
        mov eax, [field]
        ret

; The name of the index entry at SI against the loader's name: ZF when
; equal, CF when the loader's name sorts before it.
compare_entry:
        push si
        push di
        push bx
        push cx
        push ax
        push dx
        movzx cx, byte [si + 16 + 64]   ; the entry's name length
        lea di, [si + 16 + 66]
        mov si, loader_name + 2
        mov bx, [loader_name]
.unit:
        test bx, bx
        jz .ended
        jcxz .ended
        mov ax, [si]
        mov dx, [di]
        cmp dx, 'a'
        jb .compare
        cmp dx, 'z'
        ja .compare
        sub dx, 0x20
.compare:
        cmp ax, dx
        jne .done
        add si, 2
        add di, 2
        dec bx
        dec cx
        jmp .unit
.ended:
        cmp bx, cx                      ; the shorter name sorts first
.done:
        pop dx
        pop ax
        pop cx
        pop bx
        pop di
        pop si
        ret

; Reads the index block at VCN EAX of the root's index allocation and
; leaves SI at its first entry.
load_index_block:
        mov si, [index_alloc]
        test si, si
        jz missing
        mul dword [index_unit]
        mov ecx, [index_bytes]
        mov bx, INDEX_BLOCK
        call read_attr_bytes
        mov di, INDEX_BLOCK
        cmp dword [di], 'INDX'
        jne missing
        call fixup
        lea si, [di + 0x18]
        add si, [di + 0x18]
        ret

%if ($ - $$) > TEMPLATE_BYTES
  %error "the second stage is too long"
%endif
        times TEMPLATE_BYTES - ($ - $$) db 0
