/* The child host's image, carried in the launcher's read-only data: the
   build assembles the Windows tree's mervax-child-host.exe into it (found
   through the assembler's include path, -Wa,-I), so the packer writes no
   second file and a signature of the launcher covers the host's bytes. */
    .section .rdata,"dr"
    .balign 16
    .globl mervax_child_host_image
mervax_child_host_image:
    .incbin "mervax-child-host.exe"
    .globl mervax_child_host_image_end
mervax_child_host_image_end:
