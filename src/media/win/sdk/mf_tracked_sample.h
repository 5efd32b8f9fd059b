#pragma once
// The factory of tracked samples (a sample that calls its owner back when the
// last reference is gone), which the MinGW-w64 headers lack. Mirrors mfidl.h
// of the Windows SDK; the function is exported by mfplat.dll. The interface
// IMFTrackedSample itself is declared in MinGW's evr.h.

#include <evr.h>

extern "C" HRESULT WINAPI MFCreateTrackedSample(IMFTrackedSample** ppMFSample);
