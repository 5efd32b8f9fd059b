// Duration and picture size of an MP4 file through the Media Foundation
// source reader. Media Foundation must be running (a MediaFoundation guard).

#include "core/mp4_writer.h"
#include "core/win/media_foundation.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

using Microsoft::WRL::ComPtr;

namespace krel {

ClipProbe probeClip(const std::filesystem::path& path) {
    ComPtr<IMFSourceReader> r;
    mfCheck(MFCreateSourceReaderFromURL(path.c_str(), nullptr, &r),
            "MFCreateSourceReaderFromURL(path.c_str(), nullptr, &r)");

    ClipProbe probe;
    PROPVARIANT duration;
    PropVariantInit(&duration);
    if (SUCCEEDED(r->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &duration)) &&
        duration.vt == VT_UI8) {
        probe.durationHns = static_cast<int64_t>(duration.uhVal.QuadPart);
    }
    PropVariantClear(&duration);

    ComPtr<IMFMediaType> type;
    UINT32 width = 0, height = 0;
    if (SUCCEEDED(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &type)) &&
        SUCCEEDED(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &width, &height))) {
        probe.width = width;
        probe.height = height;
    }
    return probe;
}

} // namespace krel
