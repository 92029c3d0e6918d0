# The Windows programs' resources: the icon (made at build time from icons/*.png, never committed)
# and the version, from packaging/windows/veltrin.rc. In the Windows branch of CMakeLists.txt
# (with RC among the project's languages, or enable_language(RC)):
#   include(packaging/windows/resources.cmake)
#   veltrin_windows_resources(veltrin veltrin.exe)
#   veltrin_windows_resources(veltrin_cli veltrin-cli.exe)
# Needs icotool (icoutils; scripts/setup-win.sh installs it).
set(VELTRIN_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELTRIN_ICO ${CMAKE_BINARY_DIR}/veltrin.ico)

set(_veltrin_pngs)
foreach(n 16 24 32 48 64 128 256)
  list(APPEND _veltrin_pngs ${VELTRIN_WINDOWS_DIR}/../../icons/veltrin-${n}.png)
endforeach()
add_custom_command(OUTPUT ${VELTRIN_ICO}
  COMMAND bash ${VELTRIN_WINDOWS_DIR}/../../scripts/make-ico.sh ${VELTRIN_ICO}
  DEPENDS ${_veltrin_pngs} ${VELTRIN_WINDOWS_DIR}/../../scripts/make-ico.sh
  COMMENT "Windows icon" VERBATIM)
add_custom_target(veltrin_ico DEPENDS ${VELTRIN_ICO})
set_source_files_properties(${VELTRIN_WINDOWS_DIR}/veltrin.rc PROPERTIES OBJECT_DEPENDS ${VELTRIN_ICO})

# veltrin_windows_resources(TARGET FILE_NAME): the icon and version in TARGET's .exe.
# windres hands the defines to its preprocessor through a shell, so a string's quotes are escaped
# once more than for the compilers; the defines reach the resource script only.
function(veltrin_windows_resources target file)
  target_sources(${target} PRIVATE ${VELTRIN_WINDOWS_DIR}/veltrin.rc)
  set(v ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  target_compile_definitions(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:RC>:VELTRIN_ICO=\\\"${VELTRIN_ICO}\\\";VELTRIN_VERSION_RC=${v};VELTRIN_VERSION_STR=\\\"${PROJECT_VERSION}\\\";VELTRIN_FILE=\\\"${file}\\\">")
  add_dependencies(${target} veltrin_ico)
endfunction()
