// Linked into every Windows test program in place of kernel32's
// OutputDebugStringA, through which GoogleTest echoes each failure and skip
// for a debugger. Under Wine that call raises an exception, and returning
// from it reloads the thread's %gs. In 32-bit Wine under qemu-user that
// hands the main thread the TLS of GoogleTest's own watcher thread, and the
// process crashes at exit (see the design notes). The echo is of no use
// without a debugger; the message itself goes to stdout as before.
#include <windows.h>

namespace {

void WINAPI noDebugOutput(LPCSTR) {}

}  // namespace

// The import slot the compiler calls through (__declspec(dllimport)).
#ifdef _WIN64
extern "C" void(WINAPI* const kcOutputDebugStringA)(LPCSTR) __asm__("__imp_OutputDebugStringA");
#else
extern "C" void(WINAPI* const kcOutputDebugStringA)(LPCSTR) __asm__("__imp__OutputDebugStringA@4");
#endif
extern "C" void(WINAPI* const kcOutputDebugStringA)(LPCSTR) = noDebugOutput;
