#pragma once
// The process loopback of Windows 10 2004 and later: an audio client that
// captures everything the machine plays except the sounds of this process
// and its child processes.

#include <windows.h>

#include <audioclient.h>
#include <wrl/client.h>

namespace krel::wasapi {

// How long the activation may take before the attempt is given up.
inline constexpr DWORD kActivationWaitMs = 3000;

// Activates the process-loopback audio client (not yet initialised) through
// ActivateAudioInterfaceAsync and waits for its completion. Answers the
// first failure: of the call, of the activation, or HRESULT_FROM_WIN32
// (ERROR_TIMEOUT) when the completion did not come in time.
HRESULT activateProcessLoopback(Microsoft::WRL::ComPtr<IAudioClient>& client);

} // namespace krel::wasapi
