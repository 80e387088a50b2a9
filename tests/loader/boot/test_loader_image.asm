; A stand-in loader image of three sectors for the boot test: the loader
; boot sector loads it sector by sector to 1000:0000 and jumps there.  The
; code runs through all three sectors (start in the first, the print loop
; in the second, the marker text in the third), so the marker on the debug
; port (0xE9) proves that every sector came in the right order.
        bits 16
        org 0

DEBUG_PORT      equ 0xE9

first:
        mov ax, cs
        mov ds, ax
        mov [drive], dl
        jmp second
drive:  db 0
        times 512 - ($ - $$) db 0

second:
        mov si, marker
.next:
        lodsb
        test al, al
        jz .stop
        out DEBUG_PORT, al
        jmp .next
.stop:
        cli
        hlt
        jmp .stop
        times 1024 - ($ - $$) db 0

marker: db "LOADER-IMAGE-REACHED", 13, 10, 0
        times 1536 - ($ - $$) db 0
