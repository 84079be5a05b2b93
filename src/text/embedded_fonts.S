/* The nine fonts, embedded as read-only blocks in storage order. The font
   directory is on the assembler's include path (see CMakeLists.txt). */
#define MORVANE_FONT(sym, file)          \
  .balign 16;                            \
  .global sym##_start;                   \
  sym##_start:;                          \
  .incbin file;                          \
  .global sym##_end;                     \
  sym##_end:;

  .section .rodata.morvane_fonts, "a", @progbits
MORVANE_FONT(morvane_font_roboto_regular, "Roboto-Regular.ttf")
MORVANE_FONT(morvane_font_roboto_italic, "Roboto-Italic.ttf")
MORVANE_FONT(morvane_font_roboto_bold, "Roboto-Bold.ttf")
MORVANE_FONT(morvane_font_roboto_bold_italic, "Roboto-BoldItalic.ttf")
MORVANE_FONT(morvane_font_roboto_mono_regular, "RobotoMono-Regular.ttf")
MORVANE_FONT(morvane_font_roboto_mono_italic, "RobotoMono-Italic.ttf")
MORVANE_FONT(morvane_font_roboto_mono_bold, "RobotoMono-Bold.ttf")
MORVANE_FONT(morvane_font_roboto_mono_bold_italic, "RobotoMono-BoldItalic.ttf")
MORVANE_FONT(morvane_font_noto_color_emoji, "NotoColorEmoji-COLRv1.ttf")

  .section .note.GNU-stack, "", @progbits
