#pragma once
// One input frame of the video encoder's pool, as the scaler renders into it
// and the encoder takes it: an AVFrame on Linux (NV12 in memory or a VA
// surface), an NV12 texture on Windows.

#ifdef _WIN32
struct ID3D11Texture2D;
namespace krel {
using EncoderFrame = ID3D11Texture2D;
}
#else
struct AVFrame;
namespace krel {
using EncoderFrame = AVFrame;
}
#endif
