# Cross build for the board: 32-bit ARM Linux, hard-float (Debian's armhf).
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Uses Debian's cross compilers (crossbuild-essential-armhf) and the :armhf library
# packages (multiarch, under /usr/lib/arm-linux-gnueabihf). Test programs run through
# qemu-arm, so CTest and GoogleTest's test discovery work without binfmt.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on ARM that the passing of some arguments changed in GCC 7.1: everything here
# is built by one compiler, so the notes only hide real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# Large-file offsets (_FILE_OFFSET_BITS=64) are set for every 32-bit target in the top
# CMakeLists.txt, so an existing tree takes them at its next configure; time_t stays 32 bits
# there, as Debian 12's armhf libraries are built (no _TIME_BITS=64: it would break their
# interfaces, which carry time_t).

# The board libraries of the multiarch folders, with their own loader, are the ones that
# run: -L / (not the cross toolchain's /usr/arm-linux-gnueabihf, whose C library is another
# build than the multiarch one the other libraries are linked with; mixing the two crashes
# the first pthread_create).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# Programs (the compilers, code generators) come from the build machine; headers,
# libraries and CMake packages from the armhf multiarch folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see the armhf .pc files only, never the build machine's; net-snmp's armhf
# headers are unpacked apart by tools/install-deps (Debian cannot install them beside the
# build machine's).
set(ENV{PKG_CONFIG_LIBDIR}
    "/opt/ctl-armhf-netsnmp/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
