#pragma once
// Enumeration of encoder transforms restricted to one graphics adapter
// (Windows 10 and later), which the MinGW-w64 headers lack. Mirrors
// mfapi.h (MFTEnum2) and mftransform.h (MFT_ENUM_ADAPTER_LUID) of the
// Windows SDK; MFTEnum2 is exported by mfplat.dll.

#include <mfapi.h>
#include <mfobjects.h>
#include <mftransform.h>

extern "C" HRESULT WINAPI MFTEnum2(GUID guidCategory, UINT32 Flags, const MFT_REGISTER_TYPE_INFO* pInputType,
                                   const MFT_REGISTER_TYPE_INFO* pOutputType, IMFAttributes* pAttributes,
                                   IMFActivate*** pppMFTActivate, UINT32* pnumMFTActivate);

// Blob attribute: the 8 bytes of the adapter's LUID.
// {1D39518C-E220-4DA8-A07F-BA172552D6B1}
inline constexpr GUID MFT_ENUM_ADAPTER_LUID = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
