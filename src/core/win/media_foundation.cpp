#include "core/win/media_foundation.h"

#include <combaseapi.h>
#include <mfapi.h>

namespace krel {

MediaFoundation::MediaFoundation() {
    // Without an apartment of its own a thread belongs to the implicit
    // multithreaded one only while some thread keeps that alive. Not fatal
    // when it fails: threads that initialise COM themselves still work.
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    if (SUCCEEDED(CoIncrementMTAUsage(&cookie))) mta_ = cookie;
    const HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (FAILED(hr)) {
        if (mta_) CoDecrementMTAUsage(static_cast<CO_MTA_USAGE_COOKIE>(mta_));
        throw HrError("MFStartup(MF_VERSION, MFSTARTUP_FULL)", static_cast<uint32_t>(hr));
    }
}

MediaFoundation::~MediaFoundation() {
    MFShutdown();
    if (mta_) CoDecrementMTAUsage(static_cast<CO_MTA_USAGE_COOKIE>(mta_));
}

} // namespace krel
