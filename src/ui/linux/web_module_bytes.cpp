// The web module's shared object (see web_module.h), stripped of its debug
// information and carried in the program's read-only data, between
// kWebModuleBytes and kWebModuleBytesEnd. The build names the file in
// KREL_WEB_MODULE_FILE and rebuilds this file when the module changes. The
// pages stay on disk until the loader first reads them.

#ifndef KREL_WEB_MODULE_FILE
#error "KREL_WEB_MODULE_FILE names the module's file"
#endif

__asm__(".section .rodata.krel_web_module,\"a\",@progbits\n"
        ".balign 64\n"
        ".globl kWebModuleBytes\n"
        ".hidden kWebModuleBytes\n"
        "kWebModuleBytes:\n"
        ".incbin \"" KREL_WEB_MODULE_FILE "\"\n"
        ".globl kWebModuleBytesEnd\n"
        ".hidden kWebModuleBytesEnd\n"
        "kWebModuleBytesEnd:\n"
        ".previous\n");
