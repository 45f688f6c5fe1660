// Export macro of the public interface. The library is built with hidden
// visibility; only what carries OVRA35_API is seen by applications.
#pragma once

#if defined(_WIN32)
#  if defined(OVRA35_BUILDING)
#    define OVRA35_API __declspec(dllexport)
#  elif defined(OVRA35_STATIC)
#    define OVRA35_API
#  else
#    define OVRA35_API __declspec(dllimport)
#  endif
#else
#  define OVRA35_API __attribute__((visibility("default")))
#endif
