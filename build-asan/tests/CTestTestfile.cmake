# CMake generated Testfile for 
# Source directory: /work/wt/mix/tests
# Build directory: /work/wt/mix/build-asan/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/mix/build-asan/tests/test_engine[1]_include.cmake")
include("/work/wt/mix/build-asan/tests/test_mix[1]_include.cmake")
include("/work/wt/mix/build-asan/tests/test_player[1]_include.cmake")
include("/work/wt/mix/build-asan/tests/test_sequencer[1]_include.cmake")
include("/work/wt/mix/build-asan/tests/test_song[1]_include.cmake")
include("/work/wt/mix/build-asan/tests/test_voice[1]_include.cmake")
