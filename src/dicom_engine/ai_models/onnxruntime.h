#pragma once
// The inference library's headers as this module includes them. Their Windows branch leans on the
// SDK's annotations (specstrings.h, which windows.h brings) and on MSVC's spelling of the calling
// convention, which MinGW knows only as __stdcall; both must come before the library's headers.
#ifdef _WIN32
#include "platform/win32_api.h"
#ifndef _stdcall
#define _stdcall __stdcall
#endif
#endif

#include <onnxruntime_cxx_api.h>
