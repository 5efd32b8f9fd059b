#pragma once
// The state of the Media Foundation VideoEncoder, shared by its set-up
// (mf_video_encoder.cpp) and its threads (mf_encoder_io.cpp).

#include "media/encoder_queue.h"
#include "media/video_encoder.h"

#include <codecapi.h>
#include <d3d11.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace krel {
namespace win {

using Microsoft::WRL::ComPtr;

// Sets one codec property; a property the transform refuses is logged and
// skipped.
void setCodecValue(ICodecAPI* api, const GUID& property, UINT32 value);

// Returns a pool slot when the transform has let go of the sample made from
// it. One per slot, made once; a tracked sample holds a reference to it and
// calls Invoke when its own last reference is gone. It keeps the queue alive,
// since a transform may release samples after the encoder is gone.
class ReleaseCallback final : public IMFAsyncCallback {
public:
    ReleaseCallback(std::shared_ptr<EncoderQueue> queue, uint32_t slot) : queue_(std::move(queue)), slot_(slot) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1) + 1; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult*) override {
        queue_->releaseSlot(slot_);
        return S_OK;
    }

private:
    ~ReleaseCallback() = default;
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<EncoderQueue> queue_;
    uint32_t slot_;
};


} // namespace win

struct VideoEncoder::Impl {
    const D3D& d3d;
    EncoderConfig cfg;
    Codec codec = Codec::H264;
    bool software = false;
    std::string name;
    int64_t frameHns = 0;

    // Declared before the transform so that it outlives it: the release
    // callbacks hold it, and the transform lets go of its samples last.
    std::shared_ptr<EncoderQueue> queue = std::make_shared<EncoderQueue>();
    std::array<win::ComPtr<ID3D11Texture2D>, EncoderQueue::kSlots> pool;
    std::array<win::ComPtr<win::ReleaseCallback>, EncoderQueue::kSlots> callbacks;

    win::ComPtr<IMFTransform> mft;
    win::ComPtr<IMFMediaEventGenerator> events;
    win::ComPtr<ICodecAPI> codecApi;
    DWORD inId = 0;
    DWORD outId = 0;

    // Software path: where the frames are read back (none when the pool
    // itself is CPU-readable).
    win::ComPtr<ID3D11Texture2D> staging;
    // The output sample when the transform does not supply its own; reused.
    win::ComPtr<IMFSample> ownOutput;
    win::ComPtr<IMFMediaBuffer> ownBuffer;

    std::atomic<bool> stopping{false};
    std::atomic<bool> drained{false};
    std::atomic<bool> eventsEnded{false};

    // Input requests of the transform not yet answered by the input thread.
    std::mutex requestLock;
    std::condition_variable requested;
    int32_t requests = 0;

    std::mutex sinkLock; // the sink is called and dropped under it
    PacketSink sink;
    mutable std::mutex outLock;
    std::optional<StreamDescription> outType;
    // Output thread only.
    bool typeTaken = false;
    std::vector<uint8_t> parameterSets;  // of the last key frame that carried them
    std::vector<uint8_t> sequenceHeader; // of the output type, Annex-B; empty when it has none

    std::thread eventThread;
    std::thread inputThread;

    Impl(const D3D& d, const EncoderConfig& c) : d3d(d), cfg(c) {}

    void open();
    void configure();
    void setTypes();
    void createPool();
    int slotOf(const ID3D11Texture2D* tex) const;

    void eventLoop();
    void inputLoop();
    void softwareLoop();
    void feed(const EncoderQueue::Entry& entry);
    void feedSoftware(const EncoderQueue::Entry& entry);
    // One ProcessOutput call; true when a sample came out.
    bool processOutput();
    void deliver(IMFSample* sample);
    void readOutputType(StreamDescription& d);
    void drainSoftware();
};

} // namespace krel
