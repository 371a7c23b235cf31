# What ships: the library stripped, with its debug information in a file beside
# it; the jar, which carries that library where the library's identity text
# says (bin/<system>-<processor>/); and the install rules. Tests load
# build/libcorvex_tarn_jni.so, the unstripped build.
include(GNUInstallDirs)

set(CORVEX_SHIPPED_DIR ${CMAKE_BINARY_DIR}/shipped)
set(CORVEX_LIBRARY_ENTRY bin/${CORVEX_PLATFORM_DIR}/libcorvex_tarn_jni.so)
set(CORVEX_SHIPPED_LIBRARY ${CORVEX_SHIPPED_DIR}/${CORVEX_LIBRARY_ENTRY})
set(CORVEX_SHIPPED_DEBUG ${CORVEX_SHIPPED_LIBRARY}.debug)
add_custom_command(OUTPUT ${CORVEX_SHIPPED_LIBRARY} ${CORVEX_SHIPPED_DEBUG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVEX_SHIPPED_DIR}/bin/${CORVEX_PLATFORM_DIR}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:corvex_tarn_jni> ${CORVEX_SHIPPED_DEBUG}
  COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --remove-section=.comment
          --add-gnu-debuglink=${CORVEX_SHIPPED_DEBUG} $<TARGET_FILE:corvex_tarn_jni> ${CORVEX_SHIPPED_LIBRARY}
  DEPENDS corvex_tarn_jni
  COMMENT "Stripping the shipped copy of libcorvex_tarn_jni.so"
  VERBATIM)

# corvex_tarn.jar and corvex_tarn-<version>.jar are the same jar.
get_target_property(CORVEX_CLASSES_JAR corvex_tarn_classes JAR_FILE)
set(CORVEX_JAR ${CMAKE_BINARY_DIR}/java/corvex_tarn.jar)
set(CORVEX_VERSIONED_JAR ${CMAKE_BINARY_DIR}/java/corvex_tarn-${PROJECT_VERSION}.jar)
add_custom_command(OUTPUT ${CORVEX_VERSIONED_JAR} ${CORVEX_JAR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVEX_CLASSES_JAR} ${CORVEX_VERSIONED_JAR}.part
  COMMAND ${Java_JAR_EXECUTABLE} --update --file ${CORVEX_VERSIONED_JAR}.part -C ${CORVEX_SHIPPED_DIR} ${CORVEX_LIBRARY_ENTRY}
  COMMAND ${CMAKE_COMMAND} -E rename ${CORVEX_VERSIONED_JAR}.part ${CORVEX_VERSIONED_JAR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVEX_VERSIONED_JAR} ${CORVEX_JAR}
  DEPENDS corvex_tarn_classes ${CORVEX_CLASSES_JAR} ${CORVEX_SHIPPED_LIBRARY}
  COMMENT "Packing the jar with the native library"
  VERBATIM)
add_custom_target(corvex_tarn ALL DEPENDS ${CORVEX_JAR} ${CORVEX_VERSIONED_JAR})
set_target_properties(corvex_tarn PROPERTIES JAR_FILE ${CORVEX_JAR} VERSIONED_JAR_FILE ${CORVEX_VERSIONED_JAR})

# share/java holds the versioned jar and the unversioned name as a link to it.
# gdb looks for the debug file in .debug beside the library.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK corvex_tarn-${PROJECT_VERSION}.jar ${CMAKE_BINARY_DIR}/install/corvex_tarn.jar SYMBOLIC)
install(FILES ${CORVEX_SHIPPED_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${CORVEX_VERSIONED_JAR} ${CMAKE_BINARY_DIR}/install/corvex_tarn.jar
  DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT runtime)
install(FILES ${CORVEX_SHIPPED_DEBUG} DESTINATION ${CMAKE_INSTALL_LIBDIR}/.debug COMPONENT debug)
