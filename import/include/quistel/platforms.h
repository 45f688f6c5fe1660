// Platform switches: QS_WINDOWS or QS_LINUX, and on Windows the Winsock and
// Windows headers in the one order that compiles (winsock2.h first), without
// the min/max macros that clash with the standard library.
#pragma once

#if defined(_WIN32)
#  define QS_WINDOWS 1
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
// winsock2.h must come before windows.h.
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <windows.h>
#else
#  define QS_LINUX 1
#endif
