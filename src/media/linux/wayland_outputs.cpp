// Reading the compositor's monitors: the registry announces a wl_output
// global per monitor (and removes it when the monitor goes); each is bound
// with a listener that keeps its newest mode, position and name, and given
// an xdg-output object for its layout position and name where the
// compositor has the xdg-output manager. A compositor sends the events of
// one change in one go, so after a round trip no output is half-described.

#include "media/linux/wayland_outputs.h"

#include "xdg-output-client-protocol.h"

#include <fmt/format.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace krel::platform {

namespace {

struct DisplayDisconnect {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct RegistryDestroy {
    void operator()(wl_registry* r) const { wl_registry_destroy(r); }
};
struct OutputRelease {
    void operator()(wl_output* o) const {
        // From version 3 the compositor is told that we are done with it.
        if (wl_output_get_version(o) >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o);
        else wl_output_destroy(o);
    }
};
struct XdgOutputDestroy {
    void operator()(zxdg_output_v1* o) const { zxdg_output_v1_destroy(o); }
};
struct XdgManagerDestroy {
    void operator()(zxdg_output_manager_v1* m) const { zxdg_output_manager_v1_destroy(m); }
};

// Newest versions whose events the listeners below know.
constexpr uint32_t kOutputVersion = 4;
constexpr uint32_t kXdgManagerVersion = 3;

// The listeners are called from C: nothing may be thrown through them.
void copyName(std::string& to, const char* from) noexcept {
    try {
        to = from ? from : "";
    } catch (...) {
        to.clear();
    }
}

struct Output {
    uint32_t globalName = 0;
    std::unique_ptr<wl_output, OutputRelease> output;
    std::unique_ptr<zxdg_output_v1, XdgOutputDestroy> xdg;
    int32_t x = 0, y = 0; // wl_output geometry
    std::optional<std::pair<int32_t, int32_t>> logicalPosition;
    int32_t modeWidth = 0, modeHeight = 0;
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    std::string name;    // wl_output version 4
    std::string xdgName; // xdg-output version 2
};

} // namespace

struct WaylandOutputs::State {
    std::unique_ptr<wl_display, DisplayDisconnect> display;
    std::unique_ptr<wl_registry, RegistryDestroy> registry;
    std::unique_ptr<zxdg_output_manager_v1, XdgManagerDestroy> xdgManager;
    std::vector<std::unique_ptr<Output>> outputs; // in the order announced
    bool broken = false;

    ~State() {
        // Objects before the connection they live on.
        outputs.clear();
        xdgManager.reset();
        registry.reset();
    }

    bool roundtrip() {
        if (!broken && wl_display_roundtrip(display.get()) < 0) broken = true;
        return !broken;
    }

    void addOutput(uint32_t globalName, uint32_t version);
    void describeThroughXdg(Output& output);
};

namespace {

const wl_output_listener kOutputListener = {
    .geometry = [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                   const char*, int32_t transform) {
        auto* o = static_cast<Output*>(data);
        o->x = x;
        o->y = y;
        o->transform = transform;
    },
    .mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        auto* o = static_cast<Output*>(data);
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        o->modeWidth = width;
        o->modeHeight = height;
    },
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, int32_t) {},
    .name = [](void* data, wl_output*, const char* name) { copyName(static_cast<Output*>(data)->name, name); },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener kXdgOutputListener = {
    .logical_position = [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
        static_cast<Output*>(data)->logicalPosition = std::pair{x, y};
    },
    .logical_size = [](void*, zxdg_output_v1*, int32_t, int32_t) {},
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*, const char* name) {
        copyName(static_cast<Output*>(data)->xdgName, name);
    },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const wl_registry_listener kRegistryListener = {
    .global = [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* s = static_cast<WaylandOutputs::State*>(data);
        try {
            if (std::strcmp(interface, wl_output_interface.name) == 0) {
                s->addOutput(name, version);
            } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !s->xdgManager) {
                s->xdgManager.reset(static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
                    registry, name, &zxdg_output_manager_v1_interface, std::min(version, kXdgManagerVersion))));
                for (auto& o : s->outputs) s->describeThroughXdg(*o);
            }
        } catch (...) {
            // Out of memory: the output stays unknown.
        }
    },
    .global_remove = [](void* data, wl_registry*, uint32_t name) {
        auto& outputs = static_cast<WaylandOutputs::State*>(data)->outputs;
        std::erase_if(outputs, [&](const std::unique_ptr<Output>& o) { return o->globalName == name; });
    },
};

} // namespace

void WaylandOutputs::State::addOutput(uint32_t globalName, uint32_t version) {
    auto o = std::make_unique<Output>();
    o->globalName = globalName;
    o->output.reset(static_cast<wl_output*>(
        wl_registry_bind(registry.get(), globalName, &wl_output_interface, std::min(version, kOutputVersion))));
    wl_output_add_listener(o->output.get(), &kOutputListener, o.get());
    describeThroughXdg(*o);
    outputs.push_back(std::move(o));
}

void WaylandOutputs::State::describeThroughXdg(Output& output) {
    if (!xdgManager || output.xdg) return;
    output.xdg.reset(zxdg_output_manager_v1_get_xdg_output(xdgManager.get(), output.output.get()));
    zxdg_output_v1_add_listener(output.xdg.get(), &kXdgOutputListener, &output);
}

WaylandOutputs::WaylandOutputs() : state_(std::make_unique<State>()) {
    state_->display.reset(wl_display_connect(nullptr));
    if (!state_->display) {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        throw std::runtime_error(fmt::format("wl_display_connect: keine Verbindung zum Wayland-Compositor ({})",
                                             name && *name ? name : "wayland-0"));
    }
    state_->registry.reset(wl_display_get_registry(state_->display.get()));
    wl_registry_add_listener(state_->registry.get(), &kRegistryListener, state_.get());
    // The first round trip brings the globals (and binds the outputs), the
    // second the outputs' descriptions.
    if (!state_->roundtrip() || !state_->roundtrip())
        throw std::runtime_error("Wayland-Compositor antwortet nicht (Monitore unbekannt)");
}

WaylandOutputs::~WaylandOutputs() = default;

std::vector<MonitorInfo> WaylandOutputs::monitors() {
    std::lock_guard lock(lock_);
    if (!state_->roundtrip()) return {};
    std::vector<MonitorInfo> monitors;
    for (const auto& o : state_->outputs) {
        // Not described yet (announced during this round trip) or switched
        // off: no picture to take.
        if (o->modeWidth <= 0 || o->modeHeight <= 0) continue;
        MonitorInfo m;
        m.index = static_cast<uint32_t>(monitors.size());
        m.name = !o->name.empty() ? o->name : !o->xdgName.empty() ? o->xdgName : fmt::format("WL-{}", o->globalName);
        std::tie(m.x, m.y) = o->logicalPosition.value_or(std::pair{o->x, o->y});
        // The odd transforms turn the output by 90 or 270 degrees.
        const bool turned = (o->transform & 1) != 0;
        m.width = static_cast<uint32_t>(turned ? o->modeHeight : o->modeWidth);
        m.height = static_cast<uint32_t>(turned ? o->modeWidth : o->modeHeight);
        m.primary = monitors.empty();
        monitors.push_back(std::move(m));
    }
    return monitors;
}

std::vector<MonitorInfo> listWaylandMonitors() { return WaylandOutputs().monitors(); }

} // namespace krel::platform
