// listMicrophones over the Core Audio device enumerator: the active capture
// endpoints, in the enumerator's order, the default communications
// microphone first.

#include "media/microphone_list.h"

#include "media/win/wasapi_device.h"

#include <objbase.h>

namespace krel {
namespace {

std::vector<MicInfo> listWithEnumerator() {
    wasapi::ComPtr<IMMDeviceEnumerator> en;
    if (FAILED(wasapi::createEnumerator(en))) return {};
    const std::string defaultId = wasapi::defaultEndpointId(en.Get(), eCapture, eCommunications);

    wasapi::ComPtr<IMMDeviceCollection> collection;
    if (FAILED(en->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &collection))) return {};
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) return {};

    std::vector<MicEndpoint> endpoints;
    endpoints.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        wasapi::ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(i, &device))) continue; // its position still counts
        std::string id = wasapi::endpointId(device.Get());
        if (id.empty()) continue;
        endpoints.push_back(
            MicEndpoint{std::move(id), wasapi::friendlyName(device.Get()), static_cast<int>(i) + 1});
    }
    return buildMicList(endpoints, defaultId);
}

} // namespace

std::vector<MicInfo> listMicrophones() {
    // Called from the main thread (single-threaded apartment) or a worker
    // that may not be in any apartment yet; the enumerator works in both.
    const bool joined = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    std::vector<MicInfo> list;
    try {
        list = listWithEnumerator();
    } catch (...) {
        if (joined) CoUninitialize();
        throw;
    }
    if (joined) CoUninitialize();
    return list;
}

} // namespace krel
