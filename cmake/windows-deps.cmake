# The libraries of the Windows build, as the targets the Linux build takes from pkg-config and
# CMake packages. scripts/setup-win.sh builds them, statically, into VELTRIN_WIN_PREFIX.
if(NOT VELTRIN_WIN_PREFIX OR NOT EXISTS ${VELTRIN_WIN_PREFIX}/lib/libcurl.a)
  message(FATAL_ERROR "No Windows libraries in '${VELTRIN_WIN_PREFIX}': run scripts/setup-win.sh "
                      "(or `make windows`), or set VELTRIN_WIN_PREFIX")
endif()
set(_inc ${VELTRIN_WIN_PREFIX}/include)
set(_lib ${VELTRIN_WIN_PREFIX}/lib)

function(veltrin_win_lib name)
  cmake_parse_arguments(A "" "" "FILES;LIBS;DEFS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(files "")
  foreach(f ${A_FILES})
    list(APPEND files ${_lib}/${f})
  endforeach()
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_inc}
    INTERFACE_LINK_LIBRARIES "${files};${A_LIBS}" INTERFACE_COMPILE_DEFINITIONS "${A_DEFS}")
endfunction()

veltrin_win_lib(ZLIB::ZLIB FILES libz.a)
veltrin_win_lib(PkgConfig::CURL FILES libcurl.a LIBS ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32
                DEFS CURL_STATICLIB)
veltrin_win_lib(PkgConfig::SQLITE3 FILES libsqlite3.a)
veltrin_win_lib(PkgConfig::UTF8PROC FILES libutf8proc.a DEFS UTF8PROC_STATIC)
veltrin_win_lib(PkgConfig::MHD FILES libmicrohttpd.a LIBS ws2_32)
veltrin_win_lib(PkgConfig::HTTPLIB FILES libcpp-httplib.a LIBS ws2_32 crypt32)
veltrin_win_lib(nlohmann_json::nlohmann_json)
veltrin_win_lib(fmt::fmt DEFS FMT_HEADER_ONLY)
veltrin_win_lib(CLI11::CLI11)
veltrin_win_lib(GTest::gtest FILES libgtest.a)
veltrin_win_lib(GTest::gmock FILES libgmock.a LIBS GTest::gtest)
veltrin_win_lib(GTest::gtest_main FILES libgtest_main.a LIBS GTest::gtest)
set(GTest_FOUND TRUE)
