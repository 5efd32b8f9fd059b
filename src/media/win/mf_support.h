#pragma once
// Small helpers shared by the Windows adapter, scaler and encoder code.

#include "core/hr_error.h"
#include "media/win/sdk/mf_hardware_enum.h"

#include <mfapi.h>
#include <mftransform.h>
#include <objbase.h>

#include <cstdint>

namespace krel::win {

inline void checkHr(HRESULT hr, const char* call) {
    if (FAILED(hr)) throw HrError(call, hr);
}

// The activation objects an MFT enumeration returned: each is released and
// the array freed on destruction.
class ActivateList {
public:
    ActivateList() = default;
    ~ActivateList() { reset(); }
    ActivateList(const ActivateList&) = delete;
    ActivateList& operator=(const ActivateList&) = delete;

    IMFActivate*** put() {
        reset();
        return &items_;
    }
    UINT32* count() { return &count_; }
    UINT32 size() const { return items_ ? count_ : 0; }
    IMFActivate* operator[](UINT32 i) const { return items_[i]; }

    void reset() {
        if (items_) {
            for (UINT32 i = 0; i < count_; ++i)
                if (items_[i]) items_[i]->Release();
            CoTaskMemFree(items_);
        }
        items_ = nullptr;
        count_ = 0;
    }

private:
    IMFActivate** items_ = nullptr;
    UINT32 count_ = 0;
};

// The Media Foundation output subtype of a codec index as the encoder takes
// it: 1 HEVC, 2 AV1, every other value H.264.
inline const GUID& encoderSubtype(int32_t codec) {
    return codec == 1 ? MFVideoFormat_HEVC : codec == 2 ? MFVideoFormat_AV1 : MFVideoFormat_H264;
}

inline LUID toLuid(uint64_t luid) {
    LUID l;
    l.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFFu);
    l.HighPart = static_cast<LONG>(static_cast<uint32_t>(luid >> 32));
    return l;
}

inline uint64_t fromLuid(const LUID& l) {
    return static_cast<uint64_t>(l.LowPart) | (static_cast<uint64_t>(static_cast<uint32_t>(l.HighPart)) << 32);
}

} // namespace krel::win
