#pragma once
// The Win32 API as the Windows units include it: without the min and max macros that would break
// std::min and std::max, without the parts of windows.h nothing here uses, and with the sockets
// headers first, since they must come before windows.h when a unit uses both.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
