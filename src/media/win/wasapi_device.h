#pragma once
// Endpoint helpers shared by the WASAPI audio server and the microphone
// list: the device enumerator, endpoint ids and display names, the default
// endpoints. The caller's thread must be in a COM apartment.

#include <windows.h>

#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <string>

namespace krel::wasapi {

using Microsoft::WRL::ComPtr;

// The source text of the enumerator's creation, for HrError and the log.
inline constexpr const char* kCreateEnumeratorCall =
    "CoCreateInstance(CLSID_MMDeviceEnumerator_, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&en))";

HRESULT createEnumerator(ComPtr<IMMDeviceEnumerator>& en);

// The endpoint's id in UTF-8; "" when it cannot be read.
std::string endpointId(IMMDevice* device);
// PKEY_Device_FriendlyName in UTF-8; "" when the store has no wide string.
std::string friendlyName(IMMDevice* device);
// The default endpoint's id for (flow, role); "" when there is none.
std::string defaultEndpointId(IMMDeviceEnumerator* en, EDataFlow flow, ERole role);

} // namespace krel::wasapi
