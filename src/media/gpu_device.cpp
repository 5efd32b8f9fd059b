#include "media/gpu_device.h"

#include "config/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace krel {

std::string encoderNameForVendor(uint32_t vendorId) {
    switch (vendorId) {
    case kVendorNvidia: return "NVIDIA NVENC";
    case kVendorAmd: return "AMD AMF";
    case kVendorIntel: return "Intel Quick Sync";
    default: return "Hardware-Encoder";
    }
}

int vendorRank(uint32_t vendorId) {
    switch (vendorId) {
    case kVendorNvidia: return 0;
    case kVendorAmd: return 1;
    case kVendorIntel: return 2;
    default: return 3;
    }
}

void sortGpus(std::vector<GpuInfo>& gpus) {
    std::stable_sort(gpus.begin(), gpus.end(), [](const GpuInfo& a, const GpuInfo& b) {
        return vendorRank(a.vendorId) < vendorRank(b.vendorId);
    });
}

std::optional<size_t> chooseGpu(const std::vector<GpuInfo>& gpus, uint32_t codec) {
    auto wanted = [codec](const GpuInfo& g) { return codec == 0 ? g.h264 : codec == 1 ? g.hevc : g.av1; };
    for (size_t i = 0; i < gpus.size(); ++i)
        if (wanted(gpus[i])) return i;
    for (size_t i = 0; i < gpus.size(); ++i)
        if (gpus[i].h264) return i;
    return std::nullopt;
}

GpuInfo softwareGpuRecord() {
    GpuInfo g;
    g.name = "Software";
    g.h264 = true;
    g.encoderName = kSoftwareEncoderName;
    return g;
}

std::string gpuLogLine(const GpuInfo& gpu) {
    return fmt::format("GPU: {} ({}), H.264={} HEVC={} AV1={}", gpu.name, gpu.encoderName, gpu.h264,
                       gpu.hevc, gpu.av1);
}

} // namespace krel
