# One static library per layer of the product, kt58_<layer>, linked only with the layers below
# it. A layer's headers are reachable only through its include root,
# build/layers/<layer>/<layer>, a link to the source folder; a library sees its own root and
# those of the layers it links, so an include of a higher layer does not compile.
# On Windows every product layer has a twin, kt58_<layer>_product, for KT58_2M.dll alone:
# compiled by the win32 thread-model compiler (see cmake/mingw-i686.cmake), each function and
# datum in its own section so that the DLL's link keeps only what it uses, and with the Windows
# headers of Windows XP, so that an API of a later Windows does not compile. The twins link
# only twins; the product starts no thread and takes no lock. kt58.exe, which the setup program
# installs beside the DLL, is built the same way from the same twins, and from the twin of the
# host side, kt58_hostside_xp (TOOL_TWIN), so that it too runs on Windows XP.

# kt58_layer_root(layer out): the include root of the layer's folder, made once.
function(kt58_layer_root layer out)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# kt58_layer_sources(out): the .cpp files of the current folder and of its subfolder for this
# build's platform (posix/ or win32/).
function(kt58_layer_sources out)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${KT58_PLATFORM}/*.cpp)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# kt58_layer(layer [PRODUCT | TOOL_TWIN] [SOURCES file...] [BELOW layer...]): the library of
# the layer named as its folder, over the given sources (all of the folder's when none are
# named), linking the layers BELOW. PRODUCT: it goes into KT58_2M.dll, and on Windows gets its
# twin kt58_<layer>_product. TOOL_TWIN: on Windows it gets a twin kt58_<layer>_xp for kt58.exe,
# built as the product's twins are and linking the product twins of the layers BELOW.
function(kt58_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PRODUCT;TOOL_TWIN" "" "SOURCES;BELOW")
  if(NOT arg_SOURCES)
    kt58_layer_sources(arg_SOURCES)
  endif()
  kt58_layer_root(${layer} root)
  set(builds plain)
  if(WIN32 AND arg_PRODUCT)
    list(APPEND builds _product)
  elseif(WIN32 AND arg_TOOL_TWIN)
    list(APPEND builds _xp)
  endif()
  foreach(build ${builds})
    set(suffix "")
    if(NOT build STREQUAL "plain")
      set(suffix ${build})
    endif()
    set(target kt58_${layer}${suffix})
    set(below ${arg_BELOW})
    if(suffix STREQUAL "")
      list(TRANSFORM below REPLACE "^(.+)$" "kt58_\\1")
    else()
      list(TRANSFORM below REPLACE "^(.+)$" "kt58_\\1_product")
    endif()
    if(arg_SOURCES)
      add_library(${target} STATIC ${arg_SOURCES})
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE)  # headers only in this build
      set(scope INTERFACE)
    endif()
    target_include_directories(${target} ${scope} ${root})
    target_link_libraries(${target} ${scope} ${below})
    if(NOT suffix STREQUAL "")
      target_compile_options(${target} ${scope} -ffunction-sections -fdata-sections)
      target_compile_definitions(${target} ${scope} _WIN32_WINNT=0x0501 WINVER=0x0501)
    endif()
    if(NOT suffix STREQUAL "" AND arg_SOURCES)
      set_target_properties(${target} PROPERTIES
        C_COMPILER_LAUNCHER ${KT58_WIN32_THREADS_LAUNCHER} CXX_COMPILER_LAUNCHER ${KT58_WIN32_THREADS_LAUNCHER})
    endif()
  endforeach()
endfunction()
