#include "media/win/wasapi_device.h"

#include "config/win/wide_text.h"

#include <objbase.h>
#include <propidl.h>

// PKEY_Device_FriendlyName is defined here, not in an import library.
#include <initguid.h>

#include <functiondiscoverykeys_devpkey.h>

namespace krel::wasapi {

HRESULT createEnumerator(ComPtr<IMMDeviceEnumerator>& en) {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&en));
}

std::string endpointId(IMMDevice* device) {
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)) || id == nullptr) return {};
    std::string text = utf8FromWide(id);
    CoTaskMemFree(id);
    return text;
}

std::string friendlyName(IMMDevice* device) {
    ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store))) return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr) {
        name = utf8FromWide(value.pwszVal);
    }
    PropVariantClear(&value);
    return name;
}

std::string defaultEndpointId(IMMDeviceEnumerator* en, EDataFlow flow, ERole role) {
    ComPtr<IMMDevice> device;
    if (FAILED(en->GetDefaultAudioEndpoint(flow, role, &device))) return {};
    return endpointId(device.Get());
}

} // namespace krel::wasapi
