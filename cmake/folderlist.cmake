# list_folder(FOLDER FORMAT FILES TEXT): how a folder of files, each one entry
# (a transport's row, its opener), is registered by being there. FILES gets
# the folder's .cpp files, looked at again whenever one is added or removed;
# TEXT gets FORMAT once for each, @NAME@ being the file's name without .cpp.
function(list_folder folder format files_var text_var)
    file(GLOB found CONFIGURE_DEPENDS ${folder}/*.cpp)
    set(text "")
    foreach(file ${found})
        get_filename_component(name ${file} NAME_WE)
        string(REPLACE "@NAME@" "${name}" entry "${format}")
        string(APPEND text "${entry}")
    endforeach()
    set(${files_var} ${found} PARENT_SCOPE)
    set(${text_var} "${text}" PARENT_SCOPE)
endfunction()
