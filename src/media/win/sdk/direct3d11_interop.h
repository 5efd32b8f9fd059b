#pragma once
// Windows.Graphics.DirectX.Direct3D11 and its Direct3D 11 interop, which the
// MinGW-w64 headers lack: the platform's device and surface objects, the
// access to the DXGI object behind them, and the function that wraps a DXGI
// device. Mirrors windows.graphics.directx.direct3d11.h and
// windows.graphics.directx.direct3d11.interop.h of the Windows SDK: every
// slot in the published order, after IUnknown / IInspectable.

#include <d3d11.h>
#include <inspectable.h>
#include <windows.h>

// Laid out like the SDK's own headers (MIDL_INTERFACE confuses the formatter).
// clang-format off

namespace ABI::Windows::Graphics::DirectX {

// Only the value the capture uses; DXGI_FORMAT_B8G8R8A8_UNORM.
enum DirectXPixelFormat : int {
    DirectXPixelFormat_B8G8R8A8UIntNormalized = 87,
};

} // namespace ABI::Windows::Graphics::DirectX

namespace ABI::Windows::Graphics::DirectX::Direct3D11 {

struct Direct3DMultisampleDescription {
    INT32 Count;
    INT32 Quality;
};

struct Direct3DSurfaceDescription {
    INT32 Width;
    INT32 Height;
    DirectXPixelFormat Format;
    Direct3DMultisampleDescription MultisampleDescription;
};

// Implemented together with IClosable by every device object.
MIDL_INTERFACE("a37624ab-8d5f-4650-9d3e-9eae3d9bc670")
IDirect3DDevice : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// Implemented together with IClosable by every surface object.
MIDL_INTERFACE("0bf4a146-13c1-4694-bee3-7abf15eaf586")
IDirect3DSurface : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE get_Description(Direct3DSurfaceDescription* value) = 0;
};

} // namespace ABI::Windows::Graphics::DirectX::Direct3D11

namespace Windows::Graphics::DirectX::Direct3D11 {

// The DXGI object (device or texture) behind a device or surface object.
MIDL_INTERFACE("a9b3d012-3df2-4ee3-b8d1-8695f457d3c1")
IDirect3DDxgiInterfaceAccess : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

} // namespace Windows::Graphics::DirectX::Direct3D11

__CRT_UUID_DECL(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice, 0xa37624ab, 0x8d5f, 0x4650, 0x9d, 0x3e,
                0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70)
__CRT_UUID_DECL(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DSurface, 0x0bf4a146, 0x13c1, 0x4694, 0xbe, 0xe3,
                0x7a, 0xbf, 0x15, 0xea, 0xf5, 0x86)
__CRT_UUID_DECL(Windows::Graphics::DirectX::Direct3D11::IDirect3DDxgiInterfaceAccess, 0xa9b3d012, 0x3df2, 0x4ee3, 0xb8,
                0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1)

// d3d11.dll exports it from Windows 10 on; it is looked up at run time
// (GetProcAddress) so that the program still starts where it is missing.
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice* dxgiDevice, IInspectable** graphicsDevice);
// clang-format on
