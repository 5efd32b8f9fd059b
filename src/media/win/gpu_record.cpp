// Adapters, hardware encoders and the device record on Windows: DXGI
// adapters probed for hardware encoder transforms of Media Foundation; the
// system's software H.264 transform when no adapter has one.

#include "media/gpu_device.h"

#include "config/log.h"
#include "config/win/wide_text.h"
#include "media/win/mf_support.h"

#include <d3d10.h>
#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace krel {

using Microsoft::WRL::ComPtr;
using win::checkHr;

namespace {

const GUID& subtypeOf(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::Hevc: return MFVideoFormat_HEVC;
    case VideoCodec::Av1: return MFVideoFormat_AV1;
    default: return MFVideoFormat_H264;
    }
}

// The adapter with `luid` from a fresh factory, or null when it is gone.
ComPtr<IDXGIAdapter1> findAdapter(uint64_t luid) {
    ComPtr<IDXGIFactory1> f;
    checkHr(CreateDXGIFactory1(IID_PPV_ARGS(&f)), "CreateDXGIFactory1(IID_PPV_ARGS(&f))");
    ComPtr<IDXGIAdapter1> adapter;
    for (UINT i = 0; f->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC1 desc{};
        if (SUCCEEDED(adapter->GetDesc1(&desc)) && win::fromLuid(desc.AdapterLuid) == luid) return adapter;
        adapter.Reset();
    }
    return nullptr;
}

} // namespace

std::vector<GpuInfo> listGpus() {
    std::vector<GpuInfo> gpus;
    ComPtr<IDXGIFactory1> f;
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&f)))) return gpus;
    ComPtr<IDXGIAdapter1> adapter;
    for (UINT i = 0; f->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC1 desc{};
        const HRESULT hr = adapter->GetDesc1(&desc);
        adapter.Reset();
        if (FAILED(hr) || (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) continue;
        GpuInfo g;
        g.name = utf8FromWide(desc.Description);
        g.luid = win::fromLuid(desc.AdapterLuid);
        g.vendorId = desc.VendorId;
        g.h264 = probeHardwareEncoder(g.luid, VideoCodec::H264);
        g.hevc = probeHardwareEncoder(g.luid, VideoCodec::Hevc);
        g.av1 = probeHardwareEncoder(g.luid, VideoCodec::Av1);
        g.encoderName = encoderNameForVendor(desc.VendorId);
        gpus.push_back(std::move(g));
    }
    sortGpus(gpus);
    return gpus;
}

bool probeHardwareEncoder(uint64_t luid, VideoCodec codec) {
    ComPtr<IMFAttributes> attrs;
    if (FAILED(MFCreateAttributes(&attrs, 1))) return false;
    const LUID l = win::toLuid(luid);
    if (FAILED(attrs->SetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<const UINT8*>(&l), sizeof(l)))) return false;
    const MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, subtypeOf(codec)};
    win::ActivateList list;
    const HRESULT hr = MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                                nullptr, &out, attrs.Get(), list.put(), list.count());
    return SUCCEEDED(hr) && list.size() > 0;
}

std::optional<GpuInfo> softwareEncoderInfo() {
    const MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
    win::ActivateList list;
    const HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER,
                                 MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER, nullptr,
                                 &out, list.put(), list.count());
    if (FAILED(hr) || list.size() == 0) return std::nullopt;
    return softwareGpuRecord();
}

D3D createD3D(uint32_t codec) {
    const std::vector<GpuInfo> gpus = listGpus();
    D3D r;
    ComPtr<IDXGIAdapter1> adapter;
    const std::optional<size_t> chosen = chooseGpu(gpus, codec);
    if (chosen) {
        r.gpu = gpus[*chosen];
        r.backend = EncoderBackend::MediaFoundation;
        adapter = findAdapter(r.gpu.luid);
        if (!adapter) throw std::runtime_error("Grafikkarte nicht mehr verfügbar");
    } else {
        std::optional<GpuInfo> sw = softwareEncoderInfo();
        if (!sw) throw std::runtime_error("Keine Grafikkarte mit Hardware-Encoder gefunden");
        r.gpu = std::move(*sw);
        r.backend = EncoderBackend::Software;
        // The pictures still come from the GPU: the device goes onto the
        // first hardware adapter, or onto the software rasteriser (WARP)
        // when the machine has none.
        if (!gpus.empty()) {
            adapter = findAdapter(gpus.front().luid);
            if (!adapter) throw std::runtime_error("Grafikkarte nicht mehr verfügbar");
            r.gpu.luid = gpus.front().luid;
        }
    }

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    const D3D_DRIVER_TYPE driver = adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_WARP;
    HRESULT hr = D3D11CreateDevice(adapter.Get(), driver, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                                   D3D11_SDK_VERSION, &r.device, nullptr, &r.context);
    // The software encoder reads its frames through the CPU: a device
    // without video support still serves the capture and the CPU scaler.
    if (FAILED(hr) && r.backend == EncoderBackend::Software)
        hr = D3D11CreateDevice(adapter.Get(), driver, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                               D3D11_SDK_VERSION, &r.device, nullptr, &r.context);
    checkHr(hr, "D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT "
                "| D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2, D3D11_SDK_VERSION, &r.device, nullptr, &r.context)");

    ComPtr<ID3D10Multithread> mt;
    if (SUCCEEDED(r.device.As(&mt))) mt->SetMultithreadProtected(TRUE);

    checkHr(MFCreateDXGIDeviceManager(&r.resetToken, &r.manager), "MFCreateDXGIDeviceManager(&r.resetToken, &r.manager)");
    checkHr(r.manager->ResetDevice(r.device.Get(), r.resetToken), "r.manager->ResetDevice(r.device.Get(), r.resetToken)");

    if (r.backend == EncoderBackend::Software)
        logLine("Kein Hardware-Encoder gefunden – Software-Encoder (Media Foundation H.264) wird verwendet");
    logLine(gpuLogLine(r.gpu));
    return r;
}

D3D createCaptureD3D() {
    // The first hardware adapter as the system orders them, else WARP.
    D3D r;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   levels, 2, D3D11_SDK_VERSION, &r.device, nullptr, &r.context);
    if (FAILED(hr))
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                               D3D11_SDK_VERSION, &r.device, nullptr, &r.context);
    checkHr(hr, "D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, "
                "levels, 2, D3D11_SDK_VERSION, &r.device, nullptr, &r.context)");
    ComPtr<ID3D10Multithread> mt;
    if (SUCCEEDED(r.device.As(&mt))) mt->SetMultithreadProtected(TRUE);
    return r;
}

} // namespace krel
