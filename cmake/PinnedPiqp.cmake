# PIQP's headers (the solver library's interior-point engine for convex QPs), from the source
# release of the Python package that carries its C++ tree: version and checksum are pinned. pip
# fetches the sdist from the registry (with the machine's own index, mirror and proxy settings)
# and refuses it unless its sha256 is the pinned one; it is checked once more here before anything
# in it is unpacked. PIQP is used header-only over our pinned Eigen: neither its compiled library,
# its BLASFEO and OpenMP back ends nor its Python package is built.
#
# Two patches of ours are applied to the checked headers, in this order, and their checksums are
# part of the pin, so that headers unpacked without them (or with older forms) are unpacked again:
# piqp-dense-tail.patch factorizes the trailing block of a KKT matrix whose factor fills it in as
# a dense matrix (CVXQP2_L: 16 s in all before, 8 s after, on one core); piqp-stop-hook.patch lets
# a solve be stopped (TimeLimit, a terminate call, Ctrl-C) between two iterations and inside its
# set-up and factorizations, the dense tail's among them, and (it needs eigen-amd-progress.patch,
# PinnedEigen.cmake) inside Eigen's ordering.
#
# include()d by the top-level CMakeLists.txt, which calls vov_fetch_piqp() once per build tree
# and links the target vov::piqp where the headers are needed.

include("${CMAKE_CURRENT_LIST_DIR}/ApplyPatch.cmake")

set(VOV_PIQP_VERSION 0.7.0)
set(VOV_PIQP_SDIST_SHA256 e4f573a435f8609f2c5e14352b44307ce4dd643ce1874ab23f68d7d4105b54a3)
set(VOV_PIQP_PATCHES "${CMAKE_CURRENT_LIST_DIR}/piqp-dense-tail.patch"
                     "${CMAKE_CURRENT_LIST_DIR}/piqp-stop-hook.patch")
vov_patch_sums(_vov_piqp_patch_sums ${VOV_PIQP_PATCHES})
# A changed patch changes the pin: the build configures again, and unpacks the source again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VOV_PIQP_PATCHES})
set(VOV_PIQP_PIN "piqp-${VOV_PIQP_VERSION} sha256:${VOV_PIQP_SDIST_SHA256}${_vov_piqp_patch_sums}")

# Unpacks the pinned, patched headers into <prefix>/include (a prefix already made from the same
# pin, its .pin file, is left as it is) and defines the target vov::piqp. `python` runs pip.
function(vov_fetch_piqp prefix python)
  vov_prefix_pin(built "${prefix}")
  if(NOT built STREQUAL VOV_PIQP_PIN)
    set(work "${prefix}-fetch")
    file(REMOVE_RECURSE "${work}" "${prefix}")
    file(MAKE_DIRECTORY "${work}")
    message(STATUS "PIQP ${VOV_PIQP_VERSION}: fetching its source release through pip "
                   "(sha256 pinned)")
    # pip refuses an archive whose hash differs before it unpacks or prepares it; it only reads
    # the sdist's metadata, without installing its build requirements.
    file(WRITE "${work}/pin.txt"
         "piqp==${VOV_PIQP_VERSION} --hash=sha256:${VOV_PIQP_SDIST_SHA256}\n")
    execute_process(
      COMMAND "${python}" -m pip download --disable-pip-version-check --no-deps
              --no-binary :all: --no-build-isolation --require-hashes -r "${work}/pin.txt"
              -d "${work}"
      RESULT_VARIABLE rc OUTPUT_FILE "${work}/download.log" ERROR_FILE "${work}/download.log")
    if(NOT rc EQUAL 0)
      file(READ "${work}/download.log" log)
      message(FATAL_ERROR "PIQP ${VOV_PIQP_VERSION}: pip download failed (${rc}):\n${log}")
    endif()
    set(sdist "${work}/piqp-${VOV_PIQP_VERSION}.tar.gz")
    file(SHA256 "${sdist}" sum)
    if(NOT sum STREQUAL VOV_PIQP_SDIST_SHA256)
      message(FATAL_ERROR "PIQP ${VOV_PIQP_VERSION}: ${sdist} has sha256 ${sum}, not the pinned "
                          "${VOV_PIQP_SDIST_SHA256}; not unpacking it")
    endif()
    # The headers and the licence only: the sdist also holds 35 MB of test data.
    file(ARCHIVE_EXTRACT INPUT "${sdist}" DESTINATION "${work}/unpacked"
         PATTERNS "piqp-${VOV_PIQP_VERSION}/include/*" "piqp-${VOV_PIQP_VERSION}/LICENSE")
    set(src "${work}/unpacked/piqp-${VOV_PIQP_VERSION}")
    if(NOT EXISTS "${src}/include/piqp/piqp.hpp")
      message(FATAL_ERROR "PIQP ${VOV_PIQP_VERSION}: ${sdist} holds no include/piqp/piqp.hpp")
    endif()
    foreach(patch IN LISTS VOV_PIQP_PATCHES)
      message(STATUS "PIQP ${VOV_PIQP_VERSION}: applying ${patch}")
      vov_apply_patch("PIQP ${VOV_PIQP_VERSION}" "${src}" "${patch}")
    endforeach()
    file(MAKE_DIRECTORY "${prefix}")
    file(RENAME "${src}/include" "${prefix}/include")
    file(RENAME "${src}/LICENSE" "${prefix}/LICENSE")
    file(WRITE "${prefix}/.pin" "${VOV_PIQP_PIN}\n")
    file(REMOVE_RECURSE "${work}")
    message(STATUS "PIQP ${VOV_PIQP_VERSION}: headers in ${prefix}/include")
  endif()
  add_library(vov_piqp INTERFACE)
  add_library(vov::piqp ALIAS vov_piqp)
  # A system directory: the project's warning flags are not for PIQP's own code. Header-only,
  # without the compiled library's template instances, BLASFEO or OpenMP.
  target_include_directories(vov_piqp SYSTEM INTERFACE "${prefix}/include")
  target_link_libraries(vov_piqp INTERFACE vov::eigen)
  # The version, for the solver's log.
  target_compile_definitions(vov_piqp INTERFACE VOV_PIQP_VERSION="${VOV_PIQP_VERSION}")
endfunction()
