# Cross toolchain: Linux on another Debian architecture (the arm64 and armhf presets), with
# Debian's cross compilers (crossbuild-essential-<arch>) and the target's libraries installed
# through multiarch (<name>:<arch>, under /usr/lib/<triplet>). KT58_CROSS_TRIPLET names the
# target: aarch64-linux-gnu or arm-linux-gnueabihf. Test programs run under qemu-user.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KT58_CROSS_TRIPLET)
if(NOT KT58_CROSS_TRIPLET)
  message(FATAL_ERROR "KT58_CROSS_TRIPLET: set aarch64-linux-gnu or arm-linux-gnueabihf")
endif()
string(REGEX REPLACE "-.*" "" kt58_cross_cpu ${KT58_CROSS_TRIPLET})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${kt58_cross_cpu})
set(CMAKE_C_COMPILER ${KT58_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KT58_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KT58_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${KT58_CROSS_TRIPLET}-pkg-config)
# qemu-user's static build: qemu-aarch64-static, qemu-arm-static; the target's loader and
# libraries are those of multiarch, at their usual paths.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${kt58_cross_cpu}-static)
