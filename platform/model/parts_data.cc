// The model's bytes, built into the executable so that the worker needs no file and no
// setting to find it: the parts that split_model.py cut it into, each after
// its size (parts.h). SW_MODEL_PATH is set by the build (CMakeLists.txt beside this).

__asm__(
    "  .section .rodata\n"
    "  .balign 64\n"
    "  .global sw_model_parts_start\n"
    "  .hidden sw_model_parts_start\n"
    "sw_model_parts_start:\n"
    "  .incbin \"" SW_MODEL_PATH "\"\n"
    "  .global sw_model_parts_end\n"
    "  .hidden sw_model_parts_end\n"
    "sw_model_parts_end:\n"
    "  .previous\n");
