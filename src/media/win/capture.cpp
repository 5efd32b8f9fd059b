// Capture on Windows: the platform source hands over each picture as a
// texture of the shared device; it is copied on the GPU into a texture of
// our own, so the source may reuse its buffer as soon as publish returns.

#include "media/capture.h"

#include "config/log.h"
#include "core/hr_error.h"

#include <fmt/format.h>

namespace krel {

void Capture::stop() {
    if (!source_) return;
    source_->halt(); // no publish can follow
    source_.reset(); // latestTexture_ is our own and survives
}

ID3D11Device* Capture::device() const {
    return d3d_.device.Get();
}

void Capture::publish(const TexturePicture& picture) {
    if (!picture.texture || picture.width == 0 || picture.height == 0) return;
    std::lock_guard lock(lock_);
    if (!latestTexture_ || latest_.width != picture.width || latest_.height != picture.height) {
        latestTexture_.Reset();
        latest_ = {};
        D3D11_TEXTURE2D_DESC d{};
        d.Width = picture.width;
        d.Height = picture.height;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
        // Thrown out of the lock: the source logs it as a frame error.
        if (const HRESULT hr = d3d_.device->CreateTexture2D(&d, nullptr, &latestTexture_); FAILED(hr))
            throw HrError("d3d.device->CreateTexture2D(&d, nullptr, &I.latest)", hr);
        latest_.texture = latestTexture_.Get();
        latest_.width = picture.width;
        latest_.height = picture.height;
    }
    const D3D11_BOX box{0, 0, 0, picture.width, picture.height, 1};
    d3d_.context->CopySubresourceRegion(latestTexture_.Get(), 0, 0, 0, 0, picture.texture, 0, &box);
    latest_.capturedHns = picture.capturedHns;
}

} // namespace krel
