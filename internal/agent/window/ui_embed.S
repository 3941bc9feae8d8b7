// The window's page and font, taken into the executable at build time. STV_UI_PAGE and STV_UI_FONT
// are the quoted paths of internal/agent/window/ui/index.html and font.woff2, set by the build.
#if defined(__APPLE__)
#define SYM(name) _##name
        .section __TEXT,__const
#else
#define SYM(name) name
        .section .rodata
#endif

        .globl SYM(stv_ui_page_begin)
        .globl SYM(stv_ui_page_end)
        .globl SYM(stv_ui_font_begin)
        .globl SYM(stv_ui_font_end)

        .p2align 4
SYM(stv_ui_page_begin):
        .incbin STV_UI_PAGE
SYM(stv_ui_page_end):

        .p2align 4
SYM(stv_ui_font_begin):
        .incbin STV_UI_FONT
SYM(stv_ui_font_end):

#if defined(__ELF__)
        .section .note.GNU-stack,"",%progbits
#endif
