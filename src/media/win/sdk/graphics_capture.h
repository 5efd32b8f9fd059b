#pragma once
// Windows.Graphics.Capture and its Win32 interop, which the MinGW-w64
// headers lack. Mirrors windows.graphics.capture.h and
// windows.graphics.capture.interop.h of the Windows SDK: every slot in the
// published order, after IUnknown / IInspectable; only the interfaces the
// capture uses. The two event handlers are the SDK's parameterized
// TypedEventHandler<Direct3D11CaptureFramePool, Object> and
// TypedEventHandler<GraphicsCaptureItem, Object> with their computed IIDs.

#include "media/win/sdk/direct3d11_interop.h"

#include <eventtoken.h>

// Laid out like the SDK's own headers (MIDL_INTERFACE confuses the formatter).
// clang-format off

// From windows.foundation.h, which MinGW-w64 has but which does not compile
// as C++ with GCC (enum PropertyType is used before its declaration).
#ifndef ____x_ABI_CWindows_CFoundation_CIClosable_INTERFACE_DEFINED__
#define ____x_ABI_CWindows_CFoundation_CIClosable_INTERFACE_DEFINED__
namespace ABI::Windows::Foundation {

struct TimeSpan {
    INT64 Duration;
};

MIDL_INTERFACE("30d5a829-7fa4-4026-83bb-d75bae4ea99e")
IClosable : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

} // namespace ABI::Windows::Foundation
__CRT_UUID_DECL(ABI::Windows::Foundation::IClosable, 0x30d5a829, 0x7fa4, 0x4026, 0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9,
                0x9e)
#endif

namespace ABI::Windows::Graphics {

struct SizeInt32 {
    INT32 Width;
    INT32 Height;
};

} // namespace ABI::Windows::Graphics

namespace ABI::Windows::Graphics::Capture {

struct IDirect3D11CaptureFrame;
struct IDirect3D11CaptureFramePool;
struct IGraphicsCaptureItem;
struct IGraphicsCaptureSession;

// TypedEventHandler<Direct3D11CaptureFramePool, IInspectable>
MIDL_INTERFACE("51a947f7-79cf-5a3e-a3a5-1289cfa6dfe8")
FrameArrivedHandler : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool* sender, IInspectable* args) = 0;
};

// TypedEventHandler<GraphicsCaptureItem, IInspectable>
MIDL_INTERFACE("e9c610c0-a68c-5bd9-8021-8589346eeee2")
ItemClosedHandler : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem* sender, IInspectable* args) = 0;
};

MIDL_INTERFACE("fa50c623-38da-4b32-acf3-fa9734ad800e")
IDirect3D11CaptureFrame : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE get_Surface(DirectX::Direct3D11::IDirect3DSurface** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(Foundation::TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

MIDL_INTERFACE("24eb6d22-1975-422e-82e7-780dbd8ddf24")
IDirect3D11CaptureFramePool : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE Recreate(DirectX::Direct3D11::IDirect3DDevice* device,
                                               DirectX::DirectXPixelFormat pixelFormat, INT32 numberOfBuffers,
                                               SizeInt32 size) = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(FrameArrivedHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                           IGraphicsCaptureSession** result) = 0;
    // Returns an IDispatcherQueue; not used here.
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// Statics of Direct3D11CaptureFramePool (Windows 10 1903 and later).
MIDL_INTERFACE("589b103f-6bbc-5df5-a991-02e28b3b66d5")
IDirect3D11CaptureFramePoolStatics2 : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(DirectX::Direct3D11::IDirect3DDevice* device,
                                                         DirectX::DirectXPixelFormat pixelFormat,
                                                         INT32 numberOfBuffers, SizeInt32 size,
                                                         IDirect3D11CaptureFramePool** result) = 0;
};

MIDL_INTERFACE("79c3f95b-31f7-4ec2-a464-632ef5d30760")
IGraphicsCaptureItem : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(ItemClosedHandler* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

MIDL_INTERFACE("814e42a9-f70f-4ad7-939b-fddcc6eb880d")
IGraphicsCaptureSession : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// Windows 10 2004 and later.
MIDL_INTERFACE("2c39ae40-7d2e-5044-804e-8b6799d4cf9e")
IGraphicsCaptureSession2 : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// Windows 11 and later.
MIDL_INTERFACE("f2cdd966-22ae-5ea1-9596-3a289344c3be")
IGraphicsCaptureSession3 : public IInspectable {
public:
    virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

} // namespace ABI::Windows::Graphics::Capture

// windows.graphics.capture.interop.h: capture items for a window or a
// monitor, from the activation factory of GraphicsCaptureItem.
MIDL_INTERFACE("3628e81b-3cac-4c60-b7f4-23ce0e0c3356")
IGraphicsCaptureItemInterop : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::FrameArrivedHandler, 0x51a947f7, 0x79cf, 0x5a3e, 0xa3, 0xa5, 0x12, 0x89,
                0xcf, 0xa6, 0xdf, 0xe8)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::ItemClosedHandler, 0xe9c610c0, 0xa68c, 0x5bd9, 0x80, 0x21, 0x85, 0x89,
                0x34, 0x6e, 0xee, 0xe2)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFrame, 0xfa50c623, 0x38da, 0x4b32, 0xac, 0xf3, 0xfa,
                0x97, 0x34, 0xad, 0x80, 0x0e)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFramePool, 0x24eb6d22, 0x1975, 0x422e, 0x82, 0xe7,
                0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFramePoolStatics2, 0x589b103f, 0x6bbc, 0x5df5, 0xa9,
                0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureItem, 0x79c3f95b, 0x31f7, 0x4ec2, 0xa4, 0x64, 0x63,
                0x2e, 0xf5, 0xd3, 0x07, 0x60)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureSession, 0x814e42a9, 0xf70f, 0x4ad7, 0x93, 0x9b, 0xfd,
                0xdc, 0xc6, 0xeb, 0x88, 0x0d)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureSession2, 0x2c39ae40, 0x7d2e, 0x5044, 0x80, 0x4e, 0x8b,
                0x67, 0x99, 0xd4, 0xcf, 0x9e)
__CRT_UUID_DECL(ABI::Windows::Graphics::Capture::IGraphicsCaptureSession3, 0xf2cdd966, 0x22ae, 0x5ea1, 0x95, 0x96, 0x3a,
                0x28, 0x93, 0x44, 0xc3, 0xbe)
__CRT_UUID_DECL(IGraphicsCaptureItemInterop, 0x3628e81b, 0x3cac, 0x4c60, 0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56)
// clang-format on
