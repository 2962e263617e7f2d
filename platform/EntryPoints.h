// The binary interface between a script host and an extension: four C functions with the C
// (cdecl) calling convention, exported by these undecorated names. The extension defines them; a
// host finds them by name in the library it loaded and calls them through the pointer types below.
#pragma once

#include <cstdint>

#if defined(_WIN32)
// cdecl is the default of both compilers, but it is what every host of the DLL relies on, so it is
// spelled out. The exports themselves come from the extension's .def file.
#define QUENDAR_CDECL __cdecl
#define QUENDAR_ENTRY_EXPORT
#else
#define QUENDAR_CDECL
#define QUENDAR_ENTRY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// The host's callback for an event: its name, valid during the call only.
typedef void(QUENDAR_CDECL *EventCallback)(const char *eventName);

// Called once after loading (and again on a reload): takes the event callback, writes two numbers
// back and returns the command word, which is also the name of the function.
QUENDAR_ENTRY_EXPORT const char *QUENDAR_CDECL Init(std::uint32_t, EventCallback callback,
                                                    std::uint32_t, std::int32_t *first,
                                                    std::int32_t *second);
// `block` is the argument block: 256 bytes, the parameters as consecutive NUL-terminated strings,
// then zeros. CommandProc returns the command's result; FuncProc returns the function's text,
// which stays valid until the next call.
QUENDAR_ENTRY_EXPORT std::int32_t QUENDAR_CDECL CommandProc(const char *block);
QUENDAR_ENTRY_EXPORT char *QUENDAR_CDECL FuncProc(const char *block);
// The status of the last command.
QUENDAR_ENTRY_EXPORT std::int32_t QUENDAR_CDECL StatProc();
}

namespace platform {

// The entry points' types, for a host that looks them up by name.
using InitProc = decltype(&::Init);
using CommandProcPtr = decltype(&::CommandProc);
using FuncProcPtr = decltype(&::FuncProc);
using StatProcPtr = decltype(&::StatProc);

} // namespace platform
