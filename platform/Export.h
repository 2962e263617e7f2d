// Marks what the platform layer offers to the layers above it.
// On Linux the layer is a shared library of its own (the host and the extension in one process must
// see the same windows), so its interface is exported; on Windows it is linked in statically.
#pragma once

#if defined(_WIN32)
#define PLATFORM_API
#else
#define PLATFORM_API __attribute__((visibility("default")))
#endif
