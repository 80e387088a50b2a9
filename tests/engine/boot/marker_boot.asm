; A partition boot sector for the boot-code test: it writes a marker line
; to the first serial port and stops.  The MBR's code loads it to 0:7C00.
        bits 16
        org 0x7C00

COM1    equ 0x3F8

start:
        cli
        xor ax, ax
        mov ds, ax
        mov si, marker
.next:
        lodsb
        test al, al
        jz .stop
        mov ah, al
        mov dx, COM1 + 5                ; wait until the transmitter is empty
.wait:
        in al, dx
        test al, 0x20
        jz .wait
        mov dx, COM1
        mov al, ah
        out dx, al
        jmp .next
.stop:
        hlt
        jmp .stop

marker: db "PARTITION-BOOT-SECTOR-REACHED", 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
