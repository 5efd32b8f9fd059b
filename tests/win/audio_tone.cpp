#include "audio_tone.h"

#include <windows.h>

#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <wrl/client.h>

#include <chrono>
#include <cmath>
#include <numbers>

namespace krel::test {

using Microsoft::WRL::ComPtr;

RenderTone::RenderTone(double freqLeft, double freqRight, double amplitude) {
    thread_ = std::thread(&RenderTone::run, this, freqLeft, freqRight, amplitude);
    for (int i = 0; i < 300 && state_.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RenderTone::~RenderTone() {
    stop_.store(true);
    thread_.join();
}

void RenderTone::run(double freqLeft, double freqRight, double amplitude) {
    const bool joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        ComPtr<IMMDeviceEnumerator> en;
        ComPtr<IMMDevice> device;
        ComPtr<IAudioClient> client;
        ComPtr<IAudioRenderClient> render;
        WAVEFORMATEXTENSIBLE f{};
        f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f.Format.nChannels = 2;
        f.Format.nSamplesPerSec = 48'000;
        f.Format.nAvgBytesPerSec = 384'000;
        f.Format.nBlockAlign = 8;
        f.Format.wBitsPerSample = 32;
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = 32;
        f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        UINT32 bufferFrames = 0;
        const bool ready =
            SUCCEEDED(
                CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&en))) &&
            SUCCEEDED(en->GetDefaultAudioEndpoint(eRender, eConsole, &device)) &&
            SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client)) &&
            SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                         AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                             AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                         2'000'000, 0, &f.Format, nullptr)) &&
            SUCCEEDED(client->GetBufferSize(&bufferFrames)) &&
            SUCCEEDED(client->GetService(IID_PPV_ARGS(&render)));
        uint64_t n = 0;
        const auto fill = [&] {
            UINT32 padding = 0;
            if (FAILED(client->GetCurrentPadding(&padding))) return false;
            const UINT32 frames = bufferFrames - padding;
            BYTE* data = nullptr;
            if (frames == 0) return true;
            if (FAILED(render->GetBuffer(frames, &data))) return false;
            auto* out = reinterpret_cast<float*>(data);
            for (UINT32 i = 0; i < frames; ++i, ++n) {
                const double t = static_cast<double>(n) / 48'000.0;
                out[2 * i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freqLeft * t));
                out[2 * i + 1] =
                    static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freqRight * t));
            }
            return SUCCEEDED(render->ReleaseBuffer(frames, 0));
        };
        if (ready && fill() && SUCCEEDED(client->Start())) {
            state_.store(1);
            while (!stop_.load() && fill())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            client->Stop();
        } else {
            state_.store(-1);
        }
    }
    if (joined) CoUninitialize();
}

double toneAmplitude(const std::vector<float>& x, size_t from, size_t to, size_t stride, double freq) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * freq / 48'000.0);
    double s1 = 0, s2 = 0;
    size_t count = 0;
    for (size_t i = from; i < to; i += stride, ++count) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (count == 0) return 0;
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

} // namespace krel::test
