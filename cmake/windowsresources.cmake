# add_windows_resources(TARGET NAME DESCRIPTION): the icon and the version
# resource of a Windows executable.
function(add_windows_resources target description)
    if(NOT WIN32)
        return()
    endif()
    set(RC_NAME ${target})
    set(RC_DESCRIPTION "${description}")
    set(RC_ICON "${PROJECT_SOURCE_DIR}/apps/sensortool/icon/sensortool.ico")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
        ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
