# What is installed, and the packages made of it: on Windows the per-user
# installer (NSIS) and the portable zip, elsewhere the Debian package.
# scripts/package runs CPack on the builds and gathers the packages in dist/.
include(GNUInstallDirs)

# The operator's guide, in Chinese, as one HTML page with its picture, for the
# packages only (scripts/package turns it on): a plain build, with MSVC or
# Qt's MinGW kit on Windows, needs neither Python nor its markdown module.
option(SENSORTOOL_GUIDE "Make the guide's HTML page and install it (needs Python's markdown)" OFF)
set(GUIDE_FILES)
if(SENSORTOOL_GUIDE)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(GUIDE_HTML ${CMAKE_BINARY_DIR}/guide-zh.html)
    add_custom_command(OUTPUT ${GUIDE_HTML}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/guidehtml.py
            ${PROJECT_SOURCE_DIR}/docs/guide-zh.md ${GUIDE_HTML}
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/guide-zh.md ${PROJECT_SOURCE_DIR}/cmake/guidehtml.py
        VERBATIM)
    add_custom_target(guide ALL DEPENDS ${GUIDE_HTML})
    set(GUIDE_FILES ${GUIDE_HTML} ${PROJECT_SOURCE_DIR}/docs/window-windows.png)
endif()

set(CPACK_PACKAGE_NAME sensortool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Service tool for a Modbus RTU pressure, temperature and humidity sensor")
set(CPACK_PACKAGE_CONTACT "sensortool developers <sensortool@localhost>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY sensortool)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpackoptions.cmake)

if(WIN32)
    # One folder the operator owns: the programs, the guide, and later comm.set.
    install(TARGETS sensortool sensorctl RUNTIME DESTINATION .)
    if(GUIDE_FILES)
        install(FILES ${GUIDE_FILES} DESTINATION .)
    endif()
    # Only the package test sets it: an older installer with a file the
    # current one no longer installs, which an upgrade must remove.
    set(SENSORTOOL_EXTRA_FILES "" CACHE STRING "Files installed beside the programs as well")
    if(SENSORTOOL_EXTRA_FILES)
        install(FILES ${SENSORTOOL_EXTRA_FILES} DESTINATION .)
    endif()
    set(CPACK_GENERATOR NSIS ZIP)
    set(CPACK_PACKAGE_FILE_NAME sensortool-${PROJECT_VERSION}-win64)
    # Our own installer script (cmake/nsis/NSIS.template.in): per user, with
    # no administrator rights. The upgrade test builds an earlier release's
    # installer with that release's script (tests/package/nsis-1.0.0).
    set(SENSORTOOL_NSIS_TEMPLATE_DIR ${PROJECT_SOURCE_DIR}/cmake/nsis CACHE PATH
        "The folder of the installer script NSIS.template.in")
    set(CPACK_MODULE_PATH ${SENSORTOOL_NSIS_TEMPLATE_DIR})
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY sensortool)
    set(CPACK_NSIS_PACKAGE_NAME "气压温湿度传感器维护工具 ${PROJECT_VERSION}")
    set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/apps/sensortool/icon/sensortool.ico)
    set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
else()
    install(TARGETS sensortool sensorctl sensorsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # sensorctl finds its modules at ../lib/sensorctl from itself.
    install(TARGETS sensorctl-plot sensorctl-net LIBRARY DESTINATION lib/sensorctl)
    install(FILES ${PROJECT_SOURCE_DIR}/apps/sensortool/sensortool.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    foreach(size 16 32 48 256)
        install(FILES ${PROJECT_SOURCE_DIR}/apps/sensortool/icon/sensortool-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME sensortool.png)
    endforeach()
    if(GUIDE_FILES)
        install(FILES ${GUIDE_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
    endif()
    # serve as a service, not enabled; its options a configuration file of the system's.
    install(FILES ${PROJECT_SOURCE_DIR}/apps/sensorctl/sensorctl-serve.service
        DESTINATION lib/systemd/system)
    install(FILES ${PROJECT_SOURCE_DIR}/apps/sensorctl/sensorctl.default
        DESTINATION /etc/default RENAME sensorctl)
    install(FILES ${PROJECT_SOURCE_DIR}/apps/sensorctl/serve.example.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME serve.yml)
    file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/default/sensorctl\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
    set(CPACK_GENERATOR DEB)
    # The package installs where this build was configured to (/usr from
    # scripts/package), so the programs know themselves as installed.
    set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Qt loads its platform plugins (the X11 one) at run time: no linked
    # library names them.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-arphic-gbsn00lp)
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
endif()
include(CPack)
