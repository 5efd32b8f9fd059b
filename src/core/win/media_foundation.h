#pragma once
// Media Foundation for the process: the platform's start-up and shut-down
// around everything that writes, reads or encodes media (sink writer, source
// reader, encoder transforms), and the small helpers every Media Foundation
// call site of the recording core and the media layer shares.
//
// The engine holds one `MediaFoundation` for its whole life; tests and tools
// that use the writer, the clip probe or the AAC encoder on their own hold
// one as well. Start-ups nest: each guard pairs its MFStartup with one
// MFShutdown.

#include "core/hr_error.h"

#include <windows.h>

namespace krel {

class MediaFoundation {
public:
    // MFStartup(MF_VERSION, MFSTARTUP_FULL); throws HrError naming that call.
    // It also keeps the process's multithreaded COM apartment alive, so that
    // threads which never initialise COM themselves (clip jobs, the encoder
    // threads) may call Media Foundation from the implicit apartment.
    MediaFoundation();
    // MFShutdown, then the apartment is let go.
    ~MediaFoundation();

    MediaFoundation(const MediaFoundation&) = delete;
    MediaFoundation& operator=(const MediaFoundation&) = delete;

private:
    void* mta_ = nullptr; // CO_MTA_USAGE_COOKIE, null when not taken
};

// Throws HrError(call, hr) when `hr` is a failure.
inline void mfCheck(HRESULT hr, const char* call) {
    if (FAILED(hr)) throw HrError(call, static_cast<uint32_t>(hr));
}

} // namespace krel
