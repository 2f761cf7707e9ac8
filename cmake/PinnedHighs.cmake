# HiGHS, built from its source release with our own compiler: the prebuilt library of the
# highsbox wheel (GCC 10) runs the same presolve measurably slower than this build does. The
# source is the sdist of the Python package that carries HiGHS's whole C++ tree and CMake build;
# version and checksum are pinned. pip fetches it from the registry (with the machine's own index,
# mirror and proxy settings) and refuses it unless its sha256 is the pinned one, and it is checked
# once more here before anything in it is unpacked or run.
#
# include()d by the top-level CMakeLists.txt, which calls vov_build_highs() when no HiGHS of the
# pinned version is installed where it looks; run as a script by scripts/setup.sh, which builds
# it once into .venv/opt/highs:
#
#   cmake -DPREFIX=<dir> -DPython_EXECUTABLE=<python> [-DGENERATOR=Ninja -DMAKE_PROGRAM=<ninja>]
#         [-DCC=<c compiler> -DCXX=<c++ compiler>] -P cmake/PinnedHighs.cmake
#
# A prefix already built from the same pin (its .pin file) is left as it is.
#
# Patches of ours are applied to the checked source before it is configured, in the order listed,
# and each one's checksum is part of the pin, so that a prefix built without one (or with an older
# form of it) is rebuilt:
# - highs-qp-singular-basis.patch stops HiGHS's QP solver with an error where a singular basis
#   matrix would make it read and write out of bounds and corrupt the heap (upstream HiGHS issues
#   #995 and #1875, on STADAT1), and drops that path's prints to standard output;
# - highs-qp-interrupt.patch makes the QP solver poll the simplex interrupt callback and its time
#   limit at each iteration and inside its long dense factorizations, so that a QP solve stops
#   when asked and near its time limit;
# - highs-presolve-stop.patch gives LP presolve a stop test, asked while it reads the matrix in
#   and between its rows, columns and passes over the matrix, which the QP solver sets on the LP
#   of its start point (seconds of presolve on a dense matrix of some millions of nonzeros).

include("${CMAKE_CURRENT_LIST_DIR}/ApplyPatch.cmake")

set(VOV_HIGHS_VERSION 1.15.1)
set(VOV_HIGHS_SDIST_SHA256 20ed2fbf1cb64bf3044ee6632364b7e2653d93e6901e2b19fd3d5df10702e8c5)
# HiGHS's own defaults (Release, LTO where the compiler has it, no -march=native: the library
# must run on other machines), as one shared library without the programs, tests and examples.
set(VOV_HIGHS_CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
                         -DBUILD_SHARED_EXTRAS_LIB=OFF -DBUILD_CXX_EXE=OFF -DBUILD_TESTING=OFF
                         -DBUILD_EXAMPLES=OFF -DZLIB=ON -DCMAKE_INSTALL_LIBDIR=lib)
list(JOIN VOV_HIGHS_CMAKE_ARGS " " _vov_highs_args)
set(VOV_HIGHS_PATCHES "${CMAKE_CURRENT_LIST_DIR}/highs-qp-singular-basis.patch"
                      "${CMAKE_CURRENT_LIST_DIR}/highs-qp-interrupt.patch"
                      "${CMAKE_CURRENT_LIST_DIR}/highs-presolve-stop.patch")
vov_patch_sums(_vov_highs_patch_sums ${VOV_HIGHS_PATCHES})
string(CONCAT VOV_HIGHS_PIN "highspy-${VOV_HIGHS_VERSION} sha256:${VOV_HIGHS_SDIST_SHA256} "
              "${_vov_highs_args}${_vov_highs_patch_sums}")

# Whether <prefix> holds a HiGHS built from this pin (its .pin file); sets <out> to TRUE or FALSE.
function(vov_highs_prefix_current out prefix)
  vov_prefix_pin(built "${prefix}")
  set(current FALSE)
  if(built STREQUAL VOV_HIGHS_PIN)
    set(current TRUE)
  endif()
  set(${out} ${current} PARENT_SCOPE)
endfunction()

# Runs one step of the HiGHS build; its output goes to <log> and, on failure, the end of it to
# the error message.
function(_vov_highs_step what log)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  if(NOT rc EQUAL 0)
    file(STRINGS "${log}" lines)
    list(LENGTH lines n)
    if(n GREATER 60)
      math(EXPR first "${n} - 60")
      list(SUBLIST lines ${first} 60 lines)
    endif()
    list(JOIN lines "\n" tail)
    message(FATAL_ERROR "HiGHS ${VOV_HIGHS_VERSION}: ${what} failed (${rc}); the end of ${log}:\n"
                        "${tail}")
  endif()
endfunction()

# Builds HiGHS from the pinned sdist and installs it into <prefix>. `python` runs pip;
# `generator`, `make_program` and the compilers may be empty (CMake's defaults).
function(vov_build_highs prefix python generator make_program cc cxx)
  vov_highs_prefix_current(current "${prefix}")
  if(current)
    return()
  endif()
  set(work "${prefix}-build")
  file(REMOVE_RECURSE "${work}" "${prefix}")
  file(MAKE_DIRECTORY "${work}")
  message(STATUS "HiGHS ${VOV_HIGHS_VERSION}: fetching its source release through pip "
                 "(sha256 pinned)")
  # pip refuses an archive whose hash differs before it unpacks or prepares it. The sdist's own
  # build requirements are not installed: pip only reads its metadata.
  file(WRITE "${work}/pin.txt"
       "highspy==${VOV_HIGHS_VERSION} --hash=sha256:${VOV_HIGHS_SDIST_SHA256}\n")
  _vov_highs_step("pip download" "${work}/download.log"
    "${python}" -m pip download --disable-pip-version-check --no-deps --no-binary :all:
    --no-build-isolation --require-hashes -r "${work}/pin.txt" -d "${work}")
  set(sdist "${work}/highspy-${VOV_HIGHS_VERSION}.tar.gz")
  file(SHA256 "${sdist}" sum)
  if(NOT sum STREQUAL VOV_HIGHS_SDIST_SHA256)
    message(FATAL_ERROR "HiGHS ${VOV_HIGHS_VERSION}: ${sdist} has sha256 ${sum}, not the pinned "
                        "${VOV_HIGHS_SDIST_SHA256}; not building it")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${sdist}" DESTINATION "${work}")
  set(src "${work}/highspy-${VOV_HIGHS_VERSION}")
  # The sdist leaves out the command-line program's folder and the pkg-config template, which
  # the top-level CMake file names unconditionally; empty stand-ins let it configure.
  file(WRITE "${src}/app/CMakeLists.txt" "")
  file(WRITE "${src}/highs.pc.in" "")
  foreach(patch IN LISTS VOV_HIGHS_PATCHES)
    message(STATUS "HiGHS ${VOV_HIGHS_VERSION}: applying ${patch}")
    vov_apply_patch("HiGHS ${VOV_HIGHS_VERSION}" "${src}" "${patch}")
  endforeach()

  set(configure "${CMAKE_COMMAND}" -S "${src}" -B "${work}/build"
                "-DCMAKE_INSTALL_PREFIX=${prefix}" ${VOV_HIGHS_CMAKE_ARGS})
  if(generator)
    list(APPEND configure -G "${generator}")
  endif()
  if(make_program)
    list(APPEND configure "-DCMAKE_MAKE_PROGRAM=${make_program}")
  endif()
  if(cc)
    list(APPEND configure "-DCMAKE_C_COMPILER=${cc}")
  endif()
  if(cxx)
    list(APPEND configure "-DCMAKE_CXX_COMPILER=${cxx}")
  endif()
  message(STATUS "HiGHS ${VOV_HIGHS_VERSION}: configuring (log: ${work}/configure.log)")
  _vov_highs_step("configure" "${work}/configure.log" ${configure})

  # CMAKE_BUILD_PARALLEL_LEVEL, when set, gives the job count; else Ninja's own choice (the cores
  # this process may run on), or one job a core for other build tools.
  set(build "${CMAKE_COMMAND}" --build "${work}/build")
  if(NOT DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND NOT generator MATCHES "Ninja")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    list(APPEND build --parallel ${cores})
  endif()
  message(STATUS "HiGHS ${VOV_HIGHS_VERSION}: compiling (log: ${work}/build.log; a few minutes "
                 "on a few cores)")
  # The build's own progress lines ([12/345] ...) go to the terminal: a long step is not silent.
  execute_process(COMMAND ${build} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "HiGHS ${VOV_HIGHS_VERSION}: the build failed (${rc})")
  endif()
  _vov_highs_step("install" "${work}/install.log" "${CMAKE_COMMAND}" --install "${work}/build")
  file(REMOVE_RECURSE "${prefix}/lib/pkgconfig")
  file(WRITE "${prefix}/.pin" "${VOV_HIGHS_PIN}\n")
  file(REMOVE_RECURSE "${work}")
  message(STATUS "HiGHS ${VOV_HIGHS_VERSION}: installed in ${prefix}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT PREFIX OR NOT Python_EXECUTABLE)
    message(FATAL_ERROR "usage: cmake -DPREFIX=<dir> -DPython_EXECUTABLE=<python> "
                        "[-DGENERATOR=<generator> -DMAKE_PROGRAM=<program>] "
                        "[-DCC=<compiler> -DCXX=<compiler>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  vov_build_highs("${PREFIX}" "${Python_EXECUTABLE}" "${GENERATOR}" "${MAKE_PROGRAM}" "${CC}"
                  "${CXX}")
endif()
