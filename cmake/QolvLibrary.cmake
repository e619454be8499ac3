# libqolv: the engine behind the C interface of include/qolv/qolv.h, as a shared library
# (libqolv.so.MAJOR, exporting only the qolv_ functions) and a static one (libqolv.a, the core
# included), with the header, qolv.pc and a CMake package for find_package(qolv).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library's own version (its header's QOLV_VERSION_*); the major one is its SONAME.
set(QOLV_LIBRARY_VERSION 1.0.0)
string(REGEX MATCH "^[0-9]+" QOLV_LIBRARY_VERSION_MAJOR ${QOLV_LIBRARY_VERSION})

# The core goes into the shared library: position-independent, its own names hidden.
set_target_properties(qolv_song qolv_voice qolv_mix qolv_sequencer qolv_engine qolv_parallel PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Output at other rates than the engine's goes through libsoxr.
find_path(SOXR_INCLUDE_DIR soxr.h REQUIRED)
find_library(SOXR_LIBRARY soxr REQUIRED)

file(GLOB QOLV_API_SOURCES CONFIGURE_DEPENDS src/api/*.cpp)
add_library(qolv_api_objects OBJECT ${QOLV_API_SOURCES})
set_target_properties(qolv_api_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(qolv_api_objects PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(qolv_api_objects PRIVATE ${SOXR_INCLUDE_DIR})
target_link_libraries(qolv_api_objects PRIVATE qolv_engine qolv_parallel)
# Songs render their tracks on a pool of threads (qolv_set_threads); a build without threads
# (WebAssembly) compiles the interface without this and renders on the calling thread.
target_compile_definitions(qolv_api_objects PRIVATE QOLV_TRACK_POOL=1)

set(QOLV_EXPORT_MAP ${CMAKE_SOURCE_DIR}/src/api/exports.map)
add_library(qolv_shared SHARED $<TARGET_OBJECTS:qolv_api_objects>)
set_target_properties(qolv_shared PROPERTIES
  OUTPUT_NAME qolv EXPORT_NAME qolv VERSION ${QOLV_LIBRARY_VERSION} SOVERSION ${QOLV_LIBRARY_VERSION_MAJOR}
  LINK_DEPENDS ${QOLV_EXPORT_MAP})
target_include_directories(qolv_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(qolv_shared PRIVATE qolv_engine qolv_parallel ${SOXR_LIBRARY})
target_link_options(qolv_shared PRIVATE -Wl,--version-script=${QOLV_EXPORT_MAP})
if(NOT QOLV_SANITIZE AND NOT QOLV_FUZZ)
  # Under sanitizers the runtime may come with the program that loads the library instead.
  target_link_options(qolv_shared PRIVATE -Wl,--no-undefined)
endif()

# The static library holds the core's objects too, so that it is the one archive to link.
add_library(qolv_static STATIC $<TARGET_OBJECTS:qolv_api_objects> $<TARGET_OBJECTS:qolv_song>
  $<TARGET_OBJECTS:qolv_voice> $<TARGET_OBJECTS:qolv_mix> $<TARGET_OBJECTS:qolv_sequencer>
  $<TARGET_OBJECTS:qolv_engine>
  $<TARGET_OBJECTS:qolv_parallel>)
set_target_properties(qolv_static PROPERTIES OUTPUT_NAME qolv EXPORT_NAME qolv_static)
target_include_directories(qolv_static PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(qolv_static INTERFACE gsm soxr stdc++ m pthread)

# For programs of this tree that link the core themselves (fuzz targets): the API objects alone.
add_library(qolv_api STATIC $<TARGET_OBJECTS:qolv_api_objects>)
target_include_directories(qolv_api PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(qolv_api PUBLIC qolv_engine qolv_parallel ${SOXR_LIBRARY})

install(TARGETS qolv_shared qolv_static EXPORT qolvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/qolv/qolv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qolv)
install(EXPORT qolvTargets NAMESPACE qolv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qolv)
configure_package_config_file(cmake/qolvConfig.cmake.in ${CMAKE_BINARY_DIR}/qolvConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qolv)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qolvConfigVersion.cmake
  VERSION ${QOLV_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qolvConfig.cmake ${CMAKE_BINARY_DIR}/qolvConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qolv)

# qolv.pc finds its prefix from where it lies, so the installed tree may be moved.
file(RELATIVE_PATH QOLV_PC_PREFIX_FROM_PCDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/qolv.pc.in ${CMAKE_BINARY_DIR}/qolv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qolv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES man/qolv.1 man/qolv-render.1 man/qolv-dump.1 man/qolv-compile.1 man/qolv-import.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/render_wav.c examples/sdl_play.c examples/seek_progress.c examples/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES docs/library.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES man/qolv.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The Python module beside the library: it finds the library through _location.py, the path
# from the module's folder to the library's.
set(QOLV_PYTHON_DIR ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages CACHE STRING
  "where cmake --install puts the Python module, under the prefix")
file(RELATIVE_PATH QOLV_PYTHON_TO_LIBRARY /prefix/${QOLV_PYTHON_DIR}/qolv
  /prefix/${CMAKE_INSTALL_LIBDIR}/libqolv.so.${QOLV_LIBRARY_VERSION_MAJOR})
file(WRITE ${CMAKE_BINARY_DIR}/python/_location.py
  "# Written by the install: the library's path from this folder.\nLIBRARY = \"${QOLV_PYTHON_TO_LIBRARY}\"\n")
install(FILES python/qolv/__init__.py python/qolv/py.typed ${CMAKE_BINARY_DIR}/python/_location.py
  DESTINATION ${QOLV_PYTHON_DIR}/qolv)

# ---- Tests of the library ----
if(QOLV_TESTS AND TARGET test_api)
  # The library's own tests go through the shared library, as programs outside the tree do.
  target_link_libraries(test_api PRIVATE qolv_shared ${SOXR_LIBRARY})
  target_include_directories(test_api PRIVATE ${SOXR_INCLUDE_DIR})
  target_compile_definitions(test_api PRIVATE QOLV_PROJECT_VERSION="${QOLV_LIBRARY_VERSION}")
  add_dependencies(test_api qolv-render embedded_song)
endif()
if(QOLV_TESTS)
  add_test(NAME library.ManPagesDescribeEveryOption
    COMMAND ${CMAKE_SOURCE_DIR}/tests/api/man_pages.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
endif()
if(QOLV_TESTS AND NOT QOLV_SANITIZE AND NOT QOLV_FUZZ)
  # Plain toolchains only: the examples are built as a user builds them, without sanitizers.
  add_test(NAME library.InstallAndBuildTheExamples
    COMMAND ${CMAKE_SOURCE_DIR}/tests/api/install_examples.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            ${CMAKE_COMMAND} ${CMAKE_C_COMPILER})
  set_tests_properties(library.InstallAndBuildTheExamples PROPERTIES TIMEOUT 600 LABELS "api;slow")
endif()

# The Python module's tests, with an interpreter that has pytest (the system's first: the
# setup script installs python3-pytest and python3-numpy for it). A library built with
# sanitizers cannot be loaded into a plain interpreter, so those builds leave them out.
if(QOLV_TESTS AND NOT QOLV_SANITIZE AND NOT QOLV_FUZZ)
  find_program(QOLV_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QOLV_PYTHON)
    find_program(QOLV_PYTHON NAMES python3)
  endif()
  set(QOLV_PYTEST_OK FALSE)
  if(QOLV_PYTHON)
    execute_process(COMMAND ${QOLV_PYTHON} -c "import pytest" RESULT_VARIABLE pytest_missing
                    OUTPUT_QUIET ERROR_QUIET)
    if(pytest_missing EQUAL 0)
      set(QOLV_PYTEST_OK TRUE)
    endif()
  endif()
  if(QOLV_PYTEST_OK)
    add_test(NAME library.python
      COMMAND ${QOLV_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/python/tests)
    set_tests_properties(library.python PROPERTIES TIMEOUT 600 ENVIRONMENT
      "QOLV_LIBRARY=$<TARGET_FILE:qolv_shared>;QOLV_RENDER=$<TARGET_FILE:qolv-render>;QOLV_BUILTIN_IMAGE=${CMAKE_BINARY_DIR}/data/song.qolv;QOLV_PROJECT_VERSION=${QOLV_LIBRARY_VERSION};QOLV_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  else()
    message(STATUS "No python3 with pytest: the Python module's tests are left out")
  endif()
endif()

# The fuzz target of the C interface (fuzz/fuzz_api.cpp) links the interface itself.
if(QOLV_FUZZ AND TARGET fuzz_api)
  target_link_libraries(fuzz_api PRIVATE qolv_api)
endif()

# The benchmark of the seek and the output rate (bench/seek_rate_bench.cpp) goes through the
# C interface.
if(TARGET qolv_bench)
  target_link_libraries(qolv_bench PRIVATE qolv_api)
  add_dependencies(qolv_bench embedded_song)
endif()
