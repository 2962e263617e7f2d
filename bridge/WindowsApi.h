// The bridge's one door to the Windows SDK, for its Windows backends only (WinsockSocket.cpp,
// SchannelTls.cpp): it pins the API level (mingw-w64's own default is not one we chose), keeps
// the SDK's min and max away, and includes Winsock before <windows.h>, as Winsock requires.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif

// The order matters.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on
