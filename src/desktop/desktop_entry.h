#ifndef PELLORA_DESKTOP_ENTRY_H
#define PELLORA_DESKTOP_ENTRY_H
/* The one entry point of the on-demand desktop module. The executable loads the module
 * with dlopen only in desktop mode and calls this on the main thread; the return value is
 * the process's exit status (0 after Quit, 101 when the window or tray cannot be built). */
#ifdef __cplusplus
extern "C" {
#endif

#define PELLORA_DESKTOP_ENTRY_SYMBOL "pellora_desktop_run"
typedef int (*pellora_desktop_run_fn)(int argc, char** argv);
int pellora_desktop_run(int argc, char** argv);

#ifdef __cplusplus
}
#endif
#endif
