// The Windows video path on the real services: adapters and the device
// record, the scaler (video processor or CPU), the Media Foundation encoder.
// What the machine lacks (Wine has neither a video processor nor encoder
// transforms) is skipped with a message.

#include "core/annexb.h"
#include "media/gpu_device.h"
#include "media/video_encoder.h"
#include "media/video_scaler.h"

#include <gtest/gtest.h>

#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <wrl/client.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <stdexcept>
#include <thread>

namespace krel {
namespace {

using Microsoft::WRL::ComPtr;

class MediaFoundation : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_HRESULT_SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_FULL)); }
    void TearDown() override { MFShutdown(); }
};
const auto* const kMf = ::testing::AddGlobalTestEnvironment(new MediaFoundation);

struct Colour {
    uint8_t r, g, b;
    Yuv yuv; // limited-range BT.709
};
// Red, green, blue, white as a BT.709 encoder expects them in 16-235.
constexpr Colour kStripes[] = {
    {255, 0, 0, {63, 102, 240}},
    {0, 255, 0, {173, 42, 26}},
    {0, 0, 255, {32, 240, 118}},
    {255, 255, 255, {235, 128, 128}},
};

// A device of our own: the device record of the program needs an encoder,
// which Wine has not.
D3D testDevice() {
    D3D r;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                                   D3D11_SDK_VERSION, &r.device, nullptr, &r.context);
    if (FAILED(hr))
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                               D3D11_SDK_VERSION, &r.device, nullptr, &r.context);
    if (FAILED(hr)) r.device.Reset();
    return r;
}

#define REQUIRE_DEVICE(d3d)                                                                                           \
    if (!(d3d).device)                                                                                               \
    GTEST_SKIP() << "no Direct3D device (under Wine: run inside scripts/services.sh, which provides the X display)"


// 64 x 64 BGRA picture of four 16-pixel stripes.
ComPtr<ID3D11Texture2D> stripeTexture(ID3D11Device* device) {
    std::vector<uint8_t> pixels(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const Colour& c = kStripes[x / 16];
            uint8_t* p = &pixels[(y * 64 + x) * 4];
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    D3D11_TEXTURE2D_DESC d{};
    d.Width = d.Height = 64;
    d.MipLevels = d.ArraySize = 1;
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    const D3D11_SUBRESOURCE_DATA init{pixels.data(), 64 * 4, 0};
    ComPtr<ID3D11Texture2D> tex;
    EXPECT_HRESULT_SUCCEEDED(device->CreateTexture2D(&d, &init, &tex));
    return tex;
}

ComPtr<ID3D11Texture2D> nv12Texture(ID3D11Device* device, UINT width, UINT height, UINT bind, UINT cpu) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = d.ArraySize = 1;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc.Count = 1;
    d.Usage = cpu ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
    d.BindFlags = bind;
    d.CPUAccessFlags = cpu;
    ComPtr<ID3D11Texture2D> tex;
    device->CreateTexture2D(&d, nullptr, &tex);
    return tex;
}

struct Nv12Copy {
    std::vector<uint8_t> y, uv;
    uint32_t width = 0;
    Yuv at(uint32_t x, uint32_t row) const {
        const size_t c = (row / 2) * width + (x & ~1u);
        return {y[row * width + x], uv[c], uv[c + 1]};
    }
};

Nv12Copy readBack(const D3D& d3d, ID3D11Texture2D* tex, uint32_t width, uint32_t height) {
    D3D11_TEXTURE2D_DESC d{};
    tex->GetDesc(&d);
    ComPtr<ID3D11Texture2D> staging = tex;
    if (d.Usage != D3D11_USAGE_STAGING) {
        staging = nv12Texture(d3d.device.Get(), width, height, 0, D3D11_CPU_ACCESS_READ);
        if (staging) d3d.context->CopyResource(staging.Get(), tex);
    }
    Nv12Copy out;
    if (!staging) return out;
    D3D11_MAPPED_SUBRESOURCE m{};
    if (FAILED(d3d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m))) return out;
    out.width = width;
    out.y.resize(size_t{width} * height);
    out.uv.resize(size_t{width} * height / 2);
    const auto* p = static_cast<const uint8_t*>(m.pData);
    for (uint32_t row = 0; row < height; ++row) std::memcpy(&out.y[row * width], p + row * m.RowPitch, width);
    for (uint32_t row = 0; row < height / 2; ++row)
        std::memcpy(&out.uv[row * width], p + (height + row) * m.RowPitch, width);
    d3d.context->Unmap(staging.Get(), 0);
    return out;
}

void expectNear(const Yuv& got, const Yuv& want, int tolerance, const char* where) {
    EXPECT_NEAR(got.y, want.y, tolerance) << where;
    EXPECT_NEAR(got.cb, want.cb, tolerance) << where;
    EXPECT_NEAR(got.cr, want.cr, tolerance) << where;
}

bool hasVideoProcessor(const D3D& d3d) {
    ComPtr<ID3D11VideoDevice> video;
    return SUCCEEDED(d3d.device.As(&video));
}

// Fit places the 64 x 64 stripes in the middle of a 128 x 64 frame with
// black bars of 32 pixels; stretch then spreads them over the whole frame.
void checkScaler(const D3D& d3d, int tolerance) {
    ComPtr<ID3D11Texture2D> src = stripeTexture(d3d.device.Get());
    ASSERT_TRUE(src);
    // The encoder's pool: render targets for the video processor, CPU
    // memory (staging) for the CPU path.
    ComPtr<ID3D11Texture2D> dst =
        hasVideoProcessor(d3d)
            ? nv12Texture(d3d.device.Get(), 128, 64, D3D11_BIND_RENDER_TARGET, 0)
            : nv12Texture(d3d.device.Get(), 128, 64, 0, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
    ASSERT_TRUE(dst);

    VideoScaler scaler(d3d, 128, 64, 60);
    scaler.scaleMode = kScaleFit;
    scaler.process(TexturePicture{src.Get(), 64, 64, 0}, dst.Get());
    EXPECT_EQ(scaler.lastPlacement().destination, (Rect{32, 0, 96, 64}));
    Nv12Copy frame = readBack(d3d, dst.Get(), 128, 64);
    ASSERT_EQ(frame.width, 128u);
    for (uint32_t row : {10u, 50u}) {
        expectNear(frame.at(8, row), {16, 128, 128}, tolerance, "left bar");
        expectNear(frame.at(120, row), {16, 128, 128}, tolerance, "right bar");
        for (uint32_t i = 0; i < 4; ++i) expectNear(frame.at(32 + 16 * i + 8, row), kStripes[i].yuv, tolerance, "fit");
    }

    scaler.scaleMode = kScaleStretch;
    scaler.process(TexturePicture{src.Get(), 64, 64, 0}, dst.Get());
    frame = readBack(d3d, dst.Get(), 128, 64);
    for (uint32_t i = 0; i < 4; ++i) expectNear(frame.at(32 * i + 16, 30), kStripes[i].yuv, tolerance, "stretch");
}

} // namespace

TEST(VideoDevice, ListsAdaptersAndOpensTheRecordOnlyWithAnEncoder) {
    const std::vector<GpuInfo> gpus = listGpus();
    // The hardware adapters as DXGI reports them, in any order.
    std::multiset<std::pair<uint64_t, uint32_t>> dxgi, listed;
    ComPtr<IDXGIFactory1> factory;
    ASSERT_HRESULT_SUCCEEDED(CreateDXGIFactory1(IID_PPV_ARGS(&factory)));
    ComPtr<IDXGIAdapter1> adapter;
    for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i, adapter.Reset()) {
        DXGI_ADAPTER_DESC1 desc{};
        ASSERT_HRESULT_SUCCEEDED(adapter->GetDesc1(&desc));
        if ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0)
            dxgi.emplace(uint64_t{desc.AdapterLuid.LowPart} | (uint64_t(uint32_t(desc.AdapterLuid.HighPart)) << 32),
                         desc.VendorId);
    }
    for (const GpuInfo& g : gpus) listed.emplace(g.luid, g.vendorId);
    EXPECT_EQ(listed, dxgi);
    int lastRank = 0;
    bool anyH264 = false;
    for (const GpuInfo& g : gpus) {
        EXPECT_FALSE(g.name.empty());
        EXPECT_NE(g.luid, 0u);
        EXPECT_EQ(g.encoderName, encoderNameForVendor(g.vendorId));
        EXPECT_GE(vendorRank(g.vendorId), lastRank) << "sorted by vendor";
        lastRank = vendorRank(g.vendorId);
        EXPECT_EQ(probeHardwareEncoder(g.luid, VideoCodec::H264), g.h264) << g.name;
        anyH264 = anyH264 || g.h264;
    }
    const std::optional<GpuInfo> software = softwareEncoderInfo();
    if (!anyH264 && !software) {
        // Wine: adapters, but no encoder transform at all.
        try {
            createD3D(0);
            ADD_FAILURE() << "createD3D opened a device without any encoder";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Keine Grafikkarte mit Hardware-Encoder gefunden");
        }
        return;
    }
    const D3D d3d = createD3D(0);
    EXPECT_TRUE(d3d.device && d3d.context && d3d.manager);
    if (anyH264) {
        EXPECT_EQ(d3d.backend, EncoderBackend::MediaFoundation);
        EXPECT_TRUE(d3d.gpu.h264);
    } else {
        EXPECT_EQ(d3d.backend, EncoderBackend::Software);
        EXPECT_EQ(d3d.gpu.encoderName, kSoftwareEncoderName);
    }
}

TEST(VideoScaler, CpuPathConvertsAndPlacesKnownColours) {
    const D3D d3d = testDevice();
    REQUIRE_DEVICE(d3d);
    if (hasVideoProcessor(d3d)) GTEST_SKIP() << "the device has a video processor: the CPU path serves devices without";
    checkScaler(d3d, 1);
}

TEST(VideoScaler, VideoProcessorConvertsAndPlacesKnownColours) {
    const D3D d3d = testDevice();
    REQUIRE_DEVICE(d3d);
    if (!hasVideoProcessor(d3d))
        GTEST_SKIP() << "no video processor on this device (Wine): the GPU path runs only on Windows";
    checkScaler(d3d, 3);
}

TEST(VideoEncoder, KeyFramesEveryTwoSecondsWithParameterSets) {
    std::optional<D3D> d3d;
    try {
        d3d.emplace(createD3D(0));
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no encoder transform on this machine (Wine has none): " << e.what();
    }
    EncoderConfig cfg;
    cfg.width = 128;
    cfg.height = 64;
    cfg.fps = 15; // key frames at frames 0 and 30
    cfg.rate = 0;
    cfg.bitrateKbps = 1000;
    std::mutex lock;
    std::vector<PacketPtr> packets;
    ComPtr<ID3D11Texture2D> src = stripeTexture(d3d->device.Get());
    {
        VideoEncoder encoder(*d3d, cfg, [&](PacketPtr p) {
            std::lock_guard l(lock);
            packets.push_back(std::move(p));
        });
        VideoScaler scaler(*d3d, 128, 64, 15);
        scaler.scaleMode = kScaleFit;
        for (int i = 0; i < 60; ++i) {
            if (i == 45) encoder.requestKeyFrame();
            EncoderFrame* slot = nullptr;
            for (int tries = 0; !slot && tries < 500; ++tries) {
                slot = encoder.acquireSlot();
                if (!slot) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_NE(slot, nullptr) << "frame " << i;
            scaler.process(TexturePicture{src.Get(), 64, 64, 0}, slot);
            encoder.submit(slot, i * encoder.frameHns());
            for (int tries = 0; encoder.pendingCount() > 0 && tries < 500; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(encoder.pendingCount(), 0u);
        const std::optional<StreamDescription> type = encoder.outputType();
        ASSERT_TRUE(type);
        EXPECT_EQ(type->codec, Codec::H264);
        EXPECT_FALSE(type->extradata.empty());
    }
    std::lock_guard l(lock);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front()->keyframe);
    std::set<int64_t> keys;
    for (const PacketPtr& p : packets) {
        if (!p->keyframe) continue;
        const int64_t frame = p->pts / (kHnsPerSecond / 15);
        keys.insert(frame);
        bool sps = false, pps = false;
        for (auto nal : splitNalUnits(p->data)) {
            sps = sps || (!nal.empty() && (nal[0] & 0x1F) == 7);
            pps = pps || (!nal.empty() && (nal[0] & 0x1F) == 8);
        }
        EXPECT_TRUE(sps && pps) << "key frame " << frame << " carries SPS and PPS";
    }
    EXPECT_EQ(keys, (std::set<int64_t>{0, 30, 45})) << "every 2 x fps, and the requested one";
}

} // namespace krel
