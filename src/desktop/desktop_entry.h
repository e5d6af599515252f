#pragma once
// The one entry point of the on-demand desktop module. The executable loads the module with
// dlopen only in desktop mode and calls this on the main thread, handing it the printing port
// (which outlives the call); the return value is the process's exit status (0 after Quit, 101
// when the window or tray cannot be built).

#include "service/print_port.hpp"

#define PELLORA_DESKTOP_ENTRY_SYMBOL "pellora_desktop_run"
extern "C" {
typedef int (*pellora_desktop_run_fn)(int argc, char** argv, pellora::service::PrintPort* port);
int pellora_desktop_run(int argc, char** argv, pellora::service::PrintPort* port);
}
