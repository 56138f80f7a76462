# What `make install` puts under the prefix: the shared library with its version links, the public
# headers, the Java classes, and the files that pkg-config and CMake find the library by. Nothing
# of the tests, the benchmarks or the test cluster is installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tovi)

install(TARGETS tovi EXPORT ToviTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install_jar(tovi_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

# The CMake package: find_package(Tovi) gives the imported target Tovi::tovi. The library links
# its own dependencies, so a program that uses it needs none of them.
install(EXPORT ToviTargets NAMESPACE Tovi:: DESTINATION ${cmake_dir})
configure_package_config_file(cmake/ToviConfig.cmake.in ToviConfig.cmake
                              INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(ToviConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ToviConfig.cmake ${PROJECT_BINARY_DIR}/ToviConfigVersion.cmake
        DESTINATION ${cmake_dir})

# The folders are written from ${prefix} when they lie under it, as pkg-config's users expect.
foreach(dir LIBDIR INCLUDEDIR)
  string(TOLOWER ${dir} name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${name} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/tovi.pc.in tovi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
