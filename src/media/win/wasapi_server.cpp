// AudioServer over WASAPI (Core Audio). The system audio is the process
// loopback, which leaves out this program's own sounds, or where that is
// unavailable the loopback of the default playback device; the microphone
// is a capture endpoint in shared mode. Every stream asks the audio engine
// of Windows to convert to 48 kHz stereo float (AUTOCONVERTPCM), whatever
// the device's own format is; no resampling is done here.

#include "media/audio_server.h"

#include "config/log.h"
#include "config/win/wide_text.h"
#include "core/hr_error.h"
#include "media/win/process_loopback.h"
#include "media/win/wasapi_device.h"

#include <fmt/format.h>

#include <windows.h>

#include <audioclient.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <chrono>
#include <cstring>

namespace krel {
namespace {

using wasapi::ComPtr;

constexpr REFERENCE_TIME kBufferHns = 2'000'000; // 200 ms
constexpr DWORD kLoopbackFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                 AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr DWORD kProcessLoopbackFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
constexpr DWORD kMicrophoneFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

// 48 kHz, 2 channels, 32-bit float: as a plain wave format for the process
// loopback, as an extensible one for device endpoints.
WAVEFORMATEX plainFloatFormat() {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    f.nChannels = 2;
    f.nSamplesPerSec = 48'000;
    f.nAvgBytesPerSec = 384'000;
    f.nBlockAlign = 8;
    f.wBitsPerSample = 32;
    f.cbSize = 0;
    return f;
}

WAVEFORMATEXTENSIBLE extensibleFloatFormat() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format = plainFloatFormat();
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX); // 22
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

class WasapiCapture final : public AudioCapture {
public:
    WasapiCapture(ComPtr<IAudioClient> client, ComPtr<IAudioCaptureClient> capture, bool excludesSelf)
        : client_(std::move(client)), capture_(std::move(capture)), excludesSelf_(excludesSelf) {}
    ~WasapiCapture() override { client_->Stop(); }
    WasapiCapture(const WasapiCapture&) = delete;
    WasapiCapture& operator=(const WasapiCapture&) = delete;

    bool excludesSelf() const override { return excludesSelf_; }

    bool read(std::vector<float>& out, size_t& frames) override {
        UINT32 next = 0;
        if (FAILED(capture_->GetNextPacketSize(&next))) return false;
        while (next != 0) {
            BYTE* data = nullptr;
            UINT32 count = 0;
            DWORD flags = 0;
            const HRESULT hr = capture_->GetBuffer(&data, &count, &flags, nullptr, nullptr);
            if (FAILED(hr)) return false;
            if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
            const size_t at = out.size();
            out.resize(at + size_t{count} * 2, 0.0f); // a silent packet stays zeros
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && count != 0 && data != nullptr) {
                std::memcpy(out.data() + at, data, size_t{count} * 2 * sizeof(float));
            }
            if (FAILED(capture_->ReleaseBuffer(count))) return false;
            frames += count;
            if (FAILED(capture_->GetNextPacketSize(&next))) return false;
        }
        return true;
    }

private:
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    const bool excludesSelf_;
};

// Initialises `client` in shared mode with `format`, takes its capture
// service and starts it. Null on any failure (the client is released by the
// caller's reference).
std::unique_ptr<AudioCapture> startCapture(const ComPtr<IAudioClient>& client, const WAVEFORMATEX* format,
                                           DWORD flags, bool excludesSelf, HRESULT& hr) {
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferHns, 0, format, nullptr);
    if (FAILED(hr)) return nullptr;
    ComPtr<IAudioCaptureClient> capture;
    hr = client->GetService(IID_PPV_ARGS(&capture));
    if (FAILED(hr)) return nullptr;
    hr = client->Start();
    if (FAILED(hr)) return nullptr;
    return std::make_unique<WasapiCapture>(client, std::move(capture), excludesSelf);
}

} // namespace

struct AudioServer::Impl {
    ComPtr<IMMDeviceEnumerator> enumerator;
    bool tried = false;
    std::chrono::steady_clock::time_point lastAttempt;
    HRESULT enumeratorFailure = S_OK;      // last logged creation failure
    HRESULT processLoopbackFailure = S_OK; // last logged process-loopback failure

    std::unique_ptr<AudioCapture> openProcessLoopback() {
        ComPtr<IAudioClient> client;
        HRESULT hr = wasapi::activateProcessLoopback(client);
        const char* call = "ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK)";
        std::unique_ptr<AudioCapture> capture;
        if (SUCCEEDED(hr)) {
            const WAVEFORMATEX format = plainFloatFormat();
            capture = startCapture(client, &format, kProcessLoopbackFlags, true, hr);
            call = "IAudioClient::Initialize/GetService/Start (Prozess-Loopback)";
        }
        if (capture) {
            processLoopbackFailure = S_OK;
        } else if (hr != processLoopbackFailure) {
            // Once per kind of failure, not on every re-open.
            processLoopbackFailure = hr;
            logLine(fmt::format("Audio: Prozess-Loopback nicht verfügbar, Loopback des Wiedergabegeräts: {}",
                                HrError(call, hr).what()));
        }
        return capture;
    }

    std::unique_ptr<AudioCapture> openEndpoint(const std::string& id, DWORD flags) {
        if (id.empty()) return nullptr;
        ComPtr<IMMDevice> device;
        if (FAILED(enumerator->GetDevice(wideFromUtf8(id).c_str(), &device))) return nullptr;
        ComPtr<IAudioClient> client;
        if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client))) return nullptr;
        const WAVEFORMATEXTENSIBLE format = extensibleFloatFormat();
        HRESULT hr = S_OK;
        return startCapture(client, &format.Format, flags, false, hr);
    }
};

AudioServer::AudioServer() : impl_(std::make_unique<Impl>()) {}
AudioServer::~AudioServer() = default;

bool AudioServer::connect() {
    if (impl_->enumerator) return true;
    const auto now = std::chrono::steady_clock::now();
    if (impl_->tried && now - impl_->lastAttempt < std::chrono::milliseconds(kReconnectMs)) return false;
    impl_->tried = true;
    impl_->lastAttempt = now;
    const HRESULT hr = wasapi::createEnumerator(impl_->enumerator);
    if (SUCCEEDED(hr)) {
        impl_->enumeratorFailure = S_OK;
        return true;
    }
    impl_->enumerator.Reset();
    if (hr != impl_->enumeratorFailure) {
        impl_->enumeratorFailure = hr;
        logLine(fmt::format("Audio-Fehler: {}", HrError(wasapi::kCreateEnumeratorCall, hr).what()));
    }
    return false;
}

void AudioServer::dispatch() {
    // Nothing arrives asynchronously: a new default device is found by the
    // capture thread's periodic check, a lost one by the failing read.
}

std::string AudioServer::defaultPlaybackId() {
    if (!connect()) return {};
    return wasapi::defaultEndpointId(impl_->enumerator.Get(), eRender, eConsole);
}

std::string AudioServer::defaultMicrophoneId() {
    if (!connect()) return {};
    return wasapi::defaultEndpointId(impl_->enumerator.Get(), eCapture, eCommunications);
}

bool AudioServer::hasCaptureDevice(const std::string& id) {
    if (id.empty() || !connect()) return false;
    ComPtr<IMMDevice> device;
    if (FAILED(impl_->enumerator->GetDevice(wideFromUtf8(id).c_str(), &device))) return false;
    DWORD state = 0;
    if (FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return false;
    ComPtr<IMMEndpoint> endpoint;
    EDataFlow flow = eRender;
    return SUCCEEDED(device.As(&endpoint)) && SUCCEEDED(endpoint->GetDataFlow(&flow)) && flow == eCapture;
}

std::unique_ptr<AudioCapture> AudioServer::openLoopback(const std::string& playbackId) {
    if (auto capture = impl_->openProcessLoopback()) return capture;
    if (!connect()) return nullptr;
    return impl_->openEndpoint(playbackId, kLoopbackFlags);
}

std::unique_ptr<AudioCapture> AudioServer::openCapture(const std::string& deviceId) {
    if (!connect()) return nullptr;
    return impl_->openEndpoint(deviceId, kMicrophoneFlags);
}

} // namespace krel
