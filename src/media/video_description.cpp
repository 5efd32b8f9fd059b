#include "media/video_encoder.h"

namespace krel {

StreamDescription encodedVideoDescription(Codec codec, const EncoderConfig& cfg) {
    StreamDescription d;
    d.codec = codec;
    d.width = static_cast<uint32_t>(cfg.width);
    d.height = static_cast<uint32_t>(cfg.height);
    d.fpsNum = static_cast<uint32_t>(cfg.fps);
    d.fpsDen = 1;
    d.colorPrimaries = 1;
    d.colorTransfer = 1;
    d.colorMatrix = 1;
    d.fullRange = false;
    d.bitRate = cfg.rate == 2 ? 0 : static_cast<uint32_t>(cfg.bitrateKbps) * 1000;
    return d;
}

} // namespace krel
