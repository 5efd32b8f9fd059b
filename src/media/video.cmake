# krel_video: adapters and encoders, capture, scaler, video encoder.
# Portable logic in src/media, the platform calls in src/media/linux and
# src/media/win.
if(WIN32)
  add_library(krel_video STATIC
    ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encoder_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpu_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/placement.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_description.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/capture_platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/desktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/gdi_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/gpu_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/mf_encoder_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/mf_video_encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/video_scaler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/wgc_capture.cpp
  )
  target_include_directories(krel_video PUBLIC ${KREL_SRC_DIR})
  target_link_libraries(krel_video PUBLIC krel_core krel_config fmt::fmt Threads::Threads d3d11 dxgi mfplat mfuuid
                        strmiids ole32 gdi32 user32 runtimeobject)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nv12_convert.cpp PROPERTIES COMPILE_OPTIONS "-O3")
  return()
endif()

add_library(krel_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nv12_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_description.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_scaler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/av_video_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/capture_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/capture_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/display_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/drm_adapters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/gpu_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/hw_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/pipewire_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/portal_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/screencast_portal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/vaapi_vpp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/wayland_outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_support.cpp
)
target_include_directories(krel_video PUBLIC ${KREL_SRC_DIR})
target_link_libraries(krel_video
  PUBLIC krel_core krel_config fmt::fmt Threads::Threads PkgConfig::FFMPEG
  PRIVATE PkgConfig::LIBVA PkgConfig::X11LIBS PkgConfig::PIPEWIRE PkgConfig::GLIB PkgConfig::WAYLAND)

# The xdg-output protocol (logical position and name of each monitor): its
# client header and glue code, made from the protocol's XML.
set(KREL_XDG_OUTPUT_XML ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
set(KREL_WAYLAND_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/wayland)
add_custom_command(
  OUTPUT ${KREL_WAYLAND_GEN_DIR}/xdg-output-client-protocol.h ${KREL_WAYLAND_GEN_DIR}/xdg-output-protocol.c
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KREL_WAYLAND_GEN_DIR}
  COMMAND ${WAYLAND_SCANNER} client-header ${KREL_XDG_OUTPUT_XML} ${KREL_WAYLAND_GEN_DIR}/xdg-output-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} private-code ${KREL_XDG_OUTPUT_XML} ${KREL_WAYLAND_GEN_DIR}/xdg-output-protocol.c
  DEPENDS ${KREL_XDG_OUTPUT_XML}
  VERBATIM)
target_sources(krel_video PRIVATE ${KREL_WAYLAND_GEN_DIR}/xdg-output-client-protocol.h
                                  ${KREL_WAYLAND_GEN_DIR}/xdg-output-protocol.c)
target_include_directories(krel_video PRIVATE ${KREL_WAYLAND_GEN_DIR})
# The pixel conversion is the per-frame hot path: let the compiler vectorise
# it in every build type.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nv12_convert.cpp PROPERTIES COMPILE_OPTIONS "-O3")
