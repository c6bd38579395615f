# kt58_soak_poller: the host side of bench/soak, in both builds (natively it loads
# libkt58_2m.so, on Windows KT58_2M.dll beside it). Included from the top-level CMakeLists.
add_executable(kt58_soak_poller ${CMAKE_CURRENT_LIST_DIR}/soak_poller.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/${KT58_PLATFORM}/soak_resources.cpp)
target_link_libraries(kt58_soak_poller PRIVATE kt58core)
if(WIN32)
  target_link_libraries(kt58_soak_poller PRIVATE psapi ntdll)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(kt58_soak_poller PRIVATE Threads::Threads)
endif()
