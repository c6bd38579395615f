# One static library per layer of the product, kt58_<layer>, linked only with the layers below
# it. A layer's headers are reachable only through its include root,
# build/layers/<layer>/<layer>, a link to the source folder; a library sees its own root and
# those of the layers it links, so an include of a higher layer does not compile.
# The XP twins: on Windows every product layer, the host side and the tools' libraries have a
# twin, kt58_<layer>_xp (kt58<tool>_xp), for KT58_2M.dll and kt58.exe: compiled by the win32
# thread-model compiler (see cmake/mingw-i686.cmake), each function and datum in its own section
# so that a link keeps only what it uses, and with the Windows headers of Windows XP, so that an
# API of a later Windows does not compile. The twins link only twins; the product starts no
# thread and takes no lock. kt58.exe, which the setup program installs beside the DLL, is built
# from the same twins, so that it too runs on Windows XP. The plain libraries serve the tests.

# kt58_layer_root(layer out): the include root of the layer's folder, made once.
function(kt58_layer_root layer out)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# kt58_layer_sources(out [folder]): the .cpp files of the folder (the current one when none is
# named) and of its subfolder for this build's platform (posix/ or win32/).
function(kt58_layer_sources out)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(folder ${ARGV1})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/${KT58_PLATFORM}/*.cpp)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# kt58_xp_flavour(target scope): makes the target an XP twin: the Windows XP headers, one
# section per function and datum, and, when it compiles sources, the win32 thread-model
# compiler.
function(kt58_xp_flavour target scope)
  target_compile_options(${target} ${scope} -ffunction-sections -fdata-sections)
  target_compile_definitions(${target} ${scope} _WIN32_WINNT=0x0501 WINVER=0x0501)
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES
      C_COMPILER_LAUNCHER ${KT58_WIN32_THREADS_LAUNCHER} CXX_COMPILER_LAUNCHER ${KT58_WIN32_THREADS_LAUNCHER})
  endif()
endfunction()

# kt58_layer(layer [PRODUCT | XP_TWIN] [SOURCES file...] [BELOW layer...]): the library of the
# layer named as its folder, over the given sources (all of the folder's when none are named),
# linking the layers BELOW. PRODUCT: it goes into KT58_2M.dll, and so on Windows gets its XP
# twin kt58_<layer>_xp. XP_TWIN: not in the DLL, but it gets the twin too, for kt58.exe (the
# host side). A twin links the twins of the layers BELOW.
function(kt58_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PRODUCT;XP_TWIN" "" "SOURCES;BELOW")
  if(NOT arg_SOURCES)
    kt58_layer_sources(arg_SOURCES)
  endif()
  kt58_layer_root(${layer} root)
  set(builds plain)
  if(WIN32 AND (arg_PRODUCT OR arg_XP_TWIN))
    list(APPEND builds _xp)
  endif()
  foreach(build ${builds})
    string(REPLACE "plain" "" suffix ${build})
    set(target kt58_${layer}${suffix})
    list(TRANSFORM arg_BELOW REPLACE "^(.+)$" "kt58_\\1${suffix}" OUTPUT_VARIABLE below)
    if(arg_SOURCES)
      add_library(${target} STATIC ${arg_SOURCES})
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE)  # headers only in this build
      set(scope INTERFACE)
    endif()
    target_include_directories(${target} ${scope} ${root})
    target_link_libraries(${target} ${scope} ${below})
    if(suffix STREQUAL "_xp")
      kt58_xp_flavour(${target} ${scope})
    endif()
  endforeach()
endfunction()
