// Marks memory the allocator keeps for reuse as unusable for the address
// sanitizer, which then reports a touch of it as it would a use after free.
// Without the sanitizer these do nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OVRA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define OVRA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define OVRA_POISON(p, n) ((void)(p), (void)(n))
#define OVRA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
