#pragma once
// The time line of the AAC encoder's packets: a frame index of the encoder's
// input (48 000 frames per second, counted from the first block) maps to a
// nowHns() time through an anchor, so that packet times never drift from
// rounding. The first block sets the anchor; a later block whose time is
// further than one frame from where the anchor puts it (the mixer skipped or
// repeated time) moves the anchor to that block.

#include "media/audio_format.h"

#include <cstdint>

namespace krel {

class AacClock {
public:
    // `blockFrame` is the index of the block's first frame, `timeHns` its time.
    void anchor(int64_t blockFrame, int64_t timeHns) {
        if (anchored_) {
            // A caller that stamps from its own frame count lands exactly on
            // the grid; anything further off than one frame is a real jump.
            const int64_t diff = timeHns - hnsAt(blockFrame);
            if (diff <= framesToHns(1) && diff >= -framesToHns(1)) return;
        }
        anchored_ = true;
        anchorHns_ = timeHns;
        anchorFrame_ = blockFrame;
    }

    // Floor division, so that frames before the anchor (the encoder's
    // priming) continue the same grid.
    int64_t hnsAt(int64_t frameIndex) const {
        const int64_t a = (frameIndex - anchorFrame_) * kAudioHnsPerSecond;
        int64_t q = a / kAudioRate;
        if (a % kAudioRate != 0 && a < 0) --q;
        return anchorHns_ + q;
    }

private:
    bool anchored_ = false;
    int64_t anchorHns_ = 0;
    int64_t anchorFrame_ = 0;
};

} // namespace krel
