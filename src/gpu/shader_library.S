/* The shader library's GLSL text, embedded as one read-only block. The
   shader directory is on the assembler's include path (see CMakeLists.txt). */
  .section .rodata.morvane_shader_library, "a", @progbits
  .balign 16
  .global morvane_shader_library_start
morvane_shader_library_start:
  .incbin "library.glsl"
  .global morvane_shader_library_end
morvane_shader_library_end:

  .section .note.GNU-stack, "", @progbits
