#include "media/win/process_loopback.h"

#include "media/win/sdk/audio_client_activation_params.h"

#include <mmdeviceapi.h>
#include <objidl.h>
#include <propidl.h>

#include <atomic>

namespace krel::wasapi {
namespace {

using Microsoft::WRL::ComPtr;

// The completion object of the activation. It is free-threaded (it answers
// IAgileObject): the audio service calls it on one of its own threads, and
// the waiting side reads its result only after the event is signalled.
class ActivateDone final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
    ActivateDone() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~ActivateDone() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    ActivateDone(const ActivateDone&) = delete;
    ActivateDone& operator=(const ActivateDone&) = delete;

    HANDLE event() const { return event_; }
    HRESULT result() const { return result_; }
    ComPtr<IAudioClient>& client() { return client_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
            *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
        } else if (riid == __uuidof(IAgileObject)) {
            *object = static_cast<IAgileObject*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* op) override {
        HRESULT activated = E_FAIL;
        ComPtr<IUnknown> object;
        if (SUCCEEDED(op->GetActivateResult(&activated, &object))) {
            result_ = activated;
            if (SUCCEEDED(activated)) {
                result_ = object ? object.As(&client_) : E_NOINTERFACE;
            }
        }
        SetEvent(event_);
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    HANDLE event_;
    HRESULT result_ = E_FAIL;
    ComPtr<IAudioClient> client_;
};

} // namespace

HRESULT activateProcessLoopback(ComPtr<IAudioClient>& client) {
    client.Reset();
    ComPtr<ActivateDone> done;
    done.Attach(new ActivateDone());
    if (done->event() == nullptr) return HRESULT_FROM_WIN32(GetLastError());

    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = GetCurrentProcessId();
    params.ProcessLoopbackParams.ProcessLoopbackMode = PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_BLOB;
    value.blob.cbSize = sizeof(params);
    value.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

    ComPtr<IActivateAudioInterfaceAsyncOperation> op;
    HRESULT hr = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                             &value, done.Get(), &op);
    if (FAILED(hr)) return hr;
    // A late completion still finds its object: the operation holds a
    // reference to it.
    if (WaitForSingleObject(done->event(), kActivationWaitMs) != WAIT_OBJECT_0)
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    if (FAILED(done->result())) return done->result();
    client = done->client();
    return S_OK;
}

} // namespace krel::wasapi
