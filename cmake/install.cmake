# What `make install` puts under the prefix: the shared library with its version links, the public
# headers with the message headers that tovi/table.h needs, the Java classes, and the files that
# pkg-config and CMake find the library by. Nothing of the tests, the benchmarks or the test
# cluster is installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tovi)

install(TARGETS tovi EXPORT ToviTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Generated headers include each other from the project's root, so they keep that layout under a
# folder of their own, which only C++ hosts of tables add to their include path.
set(messages_dir ${CMAKE_INSTALL_INCLUDEDIR}/tovi/messages)
get_property(message_headers GLOBAL PROPERTY TOVI_PUBLIC_MESSAGE_HEADERS)
install(FILES ${message_headers} DESTINATION ${messages_dir}/fs/proto)
install_jar(tovi_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

# The CMake package: find_package(Tovi) gives the imported target Tovi::tovi. The library links
# its own dependencies, so a program that uses it needs none of them. The component "table" adds
# Tovi::table, for hosts of tovi/table.h, whose code builds messages with the protobuf runtime.
install(EXPORT ToviTargets NAMESPACE Tovi:: DESTINATION ${cmake_dir})
configure_package_config_file(cmake/ToviConfig.cmake.in ToviConfig.cmake
                              INSTALL_DESTINATION ${cmake_dir} PATH_VARS messages_dir)
write_basic_package_version_file(ToviConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ToviConfig.cmake ${PROJECT_BINARY_DIR}/ToviConfigVersion.cmake
        DESTINATION ${cmake_dir})

# The folders are written from ${prefix} when they lie under it, as pkg-config's users expect.
# tovi-table is tovi with what hosts of tovi/table.h need besides.
foreach(dir LIBDIR INCLUDEDIR)
  string(TOLOWER ${dir} name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${name} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(module tovi tovi-table)
  configure_file(cmake/${module}.pc.in ${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
