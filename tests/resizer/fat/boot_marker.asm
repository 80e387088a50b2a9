; A boot file for the boot-code tests: writes "FAT BOOT MARKER " (or TEXT)
; and the name it was assembled with on the second serial port (the first one
; carries the BIOS's own console, which may break into the line), then ends the
; emulator through its debug-exit port (0xF4).  The line lies behind 1400
; (or FILL) bytes of filler, so that it is found only when the boot code
; followed the file's chain past its first sectors.
;   nasm -f bin -DNAME='"NTLDR"' -DENTRY=0 [-DFILL=N] [-DTEXT='"..."'] boot_marker.asm
; ENTRY is where the boot code enters the file (0x200 for IO.SYS).
%ifndef FILL
  %define FILL 1400
%endif
%ifndef TEXT
  %define TEXT "FAT BOOT MARKER "
%endif
        bits 16
        org 0
        times ENTRY db 0
        mov ax, cs
        mov ds, ax
        mov si, line
.next:
        lodsb
        test al, al
        jz .exit
        mov ah, al
        mov dx, 0x2FD
.wait:
        in al, dx
        test al, 0x20                   ; transmitter empty
        jz .wait
        mov dx, 0x2F8
        mov al, ah
        out dx, al
        jmp .next
.exit:
        mov dx, 0xF4
        xor al, al
        out dx, al
.halt:
        hlt
        jmp .halt
        times FILL db 0x5A
line:
        db TEXT, NAME, 13, 10, 0
