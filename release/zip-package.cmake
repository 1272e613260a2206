# CPack's package script for the release (CPACK_EXTERNAL_PACKAGE_SCRIPT): packs
# the staged folder "user" into <package>.zip and "debug" into <package>-debug.zip.
# CPack's own ZIP writer stores the files' times, owners and folder order, which
# differ from build to build; zip-folder.py stores only what is fixed.
set(built "")
foreach(part user debug)
  if(part STREQUAL "user")
    set(archive ${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
  else()
    set(archive ${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-${part}.zip)
  endif()
  execute_process(COMMAND ${CPACK_KV_PYTHON} ${CPACK_KV_ZIP_FOLDER} --time ${CPACK_KV_EPOCH}
                          ${CPACK_TEMPORARY_DIRECTORY}/${part} ${archive}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zip-package: packing ${part} failed")
  endif()
  list(APPEND built ${archive})
endforeach()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${built})
