// The model's bytes, built into the executable so that the worker needs no file and no
// setting to find it. SW_MODEL_PATH is set by the build.

__asm__(
    "  .section .rodata\n"
    "  .balign 64\n"
    "  .global sw_u2netp_start\n"
    "  .hidden sw_u2netp_start\n"
    "sw_u2netp_start:\n"
    "  .incbin \"" SW_MODEL_PATH "\"\n"
    "  .global sw_u2netp_end\n"
    "  .hidden sw_u2netp_end\n"
    "sw_u2netp_end:\n"
    "  .previous\n");
