// Entry point of the Windows library. The relay is started by initialize,
// not by loading the library, so there is nothing to do here.
#include <quistel/platforms.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
