// AudioThreadScope on Windows: the multithreaded COM apartment and the
// multimedia class scheduler service (avrt).
#include "media/audio_thread.h"

#include "config/log.h"
#include "config/win/wide_text.h"

#include <fmt/format.h>

#include <windows.h>

#include <avrt.h>
#include <objbase.h>

namespace krel {

AudioThreadScope::AudioThreadScope(const char* task) noexcept {
    // S_FALSE (already in the apartment) also needs its CoUninitialize;
    // RPC_E_CHANGED_MODE leaves the thread in its single-threaded one.
    comJoined_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    DWORD taskIndex = 0;
    try {
        mmcss_ = AvSetMmThreadCharacteristicsW(wideFromUtf8(task).c_str(), &taskIndex);
        if (mmcss_ == nullptr) {
            // Without the scheduler service the thread runs at normal
            // priority; the audio still flows.
            logLine(fmt::format("Audio: AvSetMmThreadCharacteristicsW({}) fehlgeschlagen ({})", task,
                                GetLastError()));
        }
    } catch (...) {
        // out of memory: no registration
    }
}

AudioThreadScope::~AudioThreadScope() {
    if (mmcss_ != nullptr) AvRevertMmThreadCharacteristics(mmcss_);
    if (comJoined_) CoUninitialize();
}

} // namespace krel
