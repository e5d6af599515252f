// Settings the leak checker reads from the executable itself.

#if defined(__SANITIZE_ADDRESS__)
// fontconfig's process-wide configuration, used by the print module and the desktop module,
// lives until exit and links some of its parts by offsets rather than pointers, so the leak
// checker reports them as lost although they are in use. The checker reads these hooks from the
// executable only, never from a module loaded later, so they are here. Only checking builds
// carry them; the summary of what was set aside stays quiet so a clean run leaves standard
// error empty.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
