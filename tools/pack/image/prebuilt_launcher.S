/* The prebuilt launcher image, carried inside the packer as read-only data:
   the build assembles the Windows tree's launcher-prebuilt.exe into it
   (found through the assembler's include path, -Wa,-I), so the packer is
   one file and needs no kit beside it. The same source serves an ELF host
   and a Windows (COFF) build of the packer. */
#if defined(_WIN32)
    .section .rdata,"dr"
#else
    .section .rodata
#endif
    .balign 16
    .globl mervax_prebuilt_launcher
mervax_prebuilt_launcher:
    .incbin "launcher-prebuilt.exe"
    .globl mervax_prebuilt_launcher_end
mervax_prebuilt_launcher_end:

#if defined(__ELF__)
    /* No executable stack is needed for this object. */
    .section .note.GNU-stack,"",%progbits
#endif
