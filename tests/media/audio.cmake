# Audio tests. The mixer and AAC tests need no sound server; the engine and
# device tests run against the PulseAudio that scripts/services.sh starts.
# The tests' sounds come from a player process of their own.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
add_executable(krel_test_sound_player ${CMAKE_CURRENT_LIST_DIR}/sound_player_main.cpp)
target_link_libraries(krel_test_sound_player PRIVATE krel_core PkgConfig::PULSE_SIMPLE PkgConfig::PULSE)
add_library(krel_test_sound STATIC ${CMAKE_CURRENT_LIST_DIR}/sound_process.cpp)
target_include_directories(krel_test_sound PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(krel_test_sound PUBLIC krel_core)
target_compile_definitions(krel_test_sound PRIVATE
  KREL_TEST_SOUND_PLAYER="$<TARGET_FILE:krel_test_sound_player>")
add_dependencies(krel_test_sound krel_test_sound_player)

add_library(krel_test_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_test_support.cpp)
target_include_directories(krel_test_audio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(krel_test_audio PUBLIC krel_audio krel_test_sound krel_test_support GTest::gtest PkgConfig::PULSE
  PkgConfig::FFMPEG)

krel_add_test(krel_audio_mixer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_mixer_test.cpp LIBS krel_audio)
krel_add_test(krel_audio_aac_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_aac_test.cpp LIBS krel_test_audio)
krel_add_test(krel_audio_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_engine_test.cpp LIBS krel_test_audio)
krel_add_test(krel_audio_devices_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_devices_test.cpp LIBS krel_test_audio)

# The same sound capture against PipeWire's PulseAudio server, which hands
# a program's monitor over in bursts up to about 110 ms late.

add_test(NAME PipeWirePulse.OwnProcessTreeIsLeftOutAnotherProgramIsHeard
         COMMAND ${PROJECT_SOURCE_DIR}/tests/media/pipewire_pulse_session.sh $<TARGET_FILE:krel_audio_engine_test>
                 --gtest_filter=AudioEngineTest.SystemTone*:AudioEngineTest.ProgramStarting*:AudioEngineTest.OwnProcess*)
set_tests_properties(PipeWirePulse.OwnProcessTreeIsLeftOutAnotherProgramIsHeard PROPERTIES TIMEOUT 120)
