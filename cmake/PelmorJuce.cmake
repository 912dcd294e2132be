# JUCE's module targets compile their sources into whatever links them, so the
# modules are wrapped once here in one static library of ours.
find_package(JUCE CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELMOR_FREETYPE REQUIRED IMPORTED_TARGET freetype2 fontconfig)

add_library(pelmor_juce STATIC ${CMAKE_SOURCE_DIR}/cmake/juce_stub.cpp)
target_link_libraries(pelmor_juce PRIVATE
    juce::juce_core juce::juce_cryptography juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics
    juce::juce_audio_basics juce::juce_audio_processors)
target_compile_definitions(pelmor_juce PUBLIC
    JUCE_USE_CURL=0 JUCE_WEB_BROWSER=0 JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_USE_XRANDR=0 JUCE_USE_XINERAMA=0 JUCE_USE_XCURSOR=0
    JUCE_STANDALONE_APPLICATION=0 JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_PLUGINHOST_VST3=0 JUCE_PLUGINHOST_LADSPA=0 JUCE_PLUGINHOST_LV2=0)
# JUCE checks at link time that every unit agrees on debug/release.
target_compile_definitions(pelmor_juce PUBLIC $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>)
target_include_directories(pelmor_juce SYSTEM PUBLIC ${JUCE_MODULES_DIR})
target_link_libraries(pelmor_juce PUBLIC ZLIB::ZLIB PNG::PNG JPEG::JPEG PkgConfig::PELMOR_FREETYPE
    Threads::Threads ${CMAKE_DL_LIBS} rt)
target_compile_options(pelmor_juce PRIVATE -w)
# The sanitizer trees instrument the framework too: its message thread and timers run inside the
# plug-in, and a fault there (or ours seen through it) is otherwise invisible.
# Unoptimised there: instrumented, it compiles four times faster so (it was the largest part of
# those trees' builds), and it runs little: its message thread, timers and windows, and per audio
# block only the passing of buffers and MIDI events to our code.
if(PELMOR_SANITIZE OR PELMOR_TSAN)
  target_compile_options(pelmor_juce PRIVATE ${PELMOR_SANITIZE_FLAGS})
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(pelmor_juce PRIVATE -O0)
  endif()
endif()
