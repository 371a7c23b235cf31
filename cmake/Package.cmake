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
# The POM, also inside the jar where Maven puts it (META-INF/maven/<group>/<artifact>/), with
# the coordinates as pom.properties.
set(CORVEX_POM ${CMAKE_BINARY_DIR}/java/${CORVEX_MAVEN_ARTIFACT}-${CORVEX_MAVEN_VERSION}.pom)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pom.xml.in ${CORVEX_POM} @ONLY)
set(CORVEX_JAR_META ${CMAKE_BINARY_DIR}/java/meta)
set(CORVEX_JAR_MAVEN_DIR META-INF/maven/${CORVEX_MAVEN_GROUP}/${CORVEX_MAVEN_ARTIFACT})
configure_file(${CORVEX_POM} ${CORVEX_JAR_META}/${CORVEX_JAR_MAVEN_DIR}/pom.xml COPYONLY)
file(WRITE ${CMAKE_BINARY_DIR}/java/pom.properties.new
  "groupId=${CORVEX_MAVEN_GROUP}\nartifactId=${CORVEX_MAVEN_ARTIFACT}\nversion=${CORVEX_MAVEN_VERSION}\n")
configure_file(${CMAKE_BINARY_DIR}/java/pom.properties.new
  ${CORVEX_JAR_META}/${CORVEX_JAR_MAVEN_DIR}/pom.properties COPYONLY)

add_custom_command(OUTPUT ${CORVEX_VERSIONED_JAR} ${CORVEX_JAR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVEX_CLASSES_JAR} ${CORVEX_VERSIONED_JAR}.part
  COMMAND ${Java_JAR_EXECUTABLE} --update --file ${CORVEX_VERSIONED_JAR}.part --manifest ${CMAKE_BINARY_DIR}/java/MANIFEST.MF
          -C ${CORVEX_SHIPPED_DIR} ${CORVEX_LIBRARY_ENTRY} -C ${CORVEX_JAR_META} ${CORVEX_JAR_MAVEN_DIR}
  COMMAND ${CMAKE_COMMAND} -E rename ${CORVEX_VERSIONED_JAR}.part ${CORVEX_VERSIONED_JAR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVEX_VERSIONED_JAR} ${CORVEX_JAR}
  DEPENDS corvex_tarn_classes ${CORVEX_CLASSES_JAR} ${CORVEX_SHIPPED_LIBRARY}
          ${CORVEX_JAR_META}/${CORVEX_JAR_MAVEN_DIR}/pom.xml ${CORVEX_JAR_META}/${CORVEX_JAR_MAVEN_DIR}/pom.properties
          ${CMAKE_BINARY_DIR}/java/MANIFEST.MF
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

# A Maven repository, laid out as Debian's /usr/share/maven-repo: the jar, its POM, the sources
# and the Javadoc, each with the checksums Maven checks.
file(GLOB_RECURSE CORVEX_API_SOURCE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/src/*.java)
string(REPLACE "." "/" CORVEX_MAVEN_GROUP_PATH ${CORVEX_MAVEN_GROUP})
set(CORVEX_MAVEN_REPO ${CMAKE_BINARY_DIR}/maven-repo)
set(CORVEX_MAVEN_DIR ${CORVEX_MAVEN_REPO}/${CORVEX_MAVEN_GROUP_PATH}/${CORVEX_MAVEN_ARTIFACT}/${CORVEX_MAVEN_VERSION})
set(CORVEX_MAVEN_BASE ${CORVEX_MAVEN_DIR}/${CORVEX_MAVEN_ARTIFACT}-${CORVEX_MAVEN_VERSION})
set(CORVEX_JAVADOC_DIR ${CMAKE_BINARY_DIR}/java/javadoc)

add_custom_command(OUTPUT ${CORVEX_JAVADOC_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVEX_JAVADOC_DIR}
  COMMAND ${Java_JAVADOC_EXECUTABLE} -Xdoclint:all -quiet -notimestamp --release 17
          -windowtitle "corvex-tarn ${CORVEX_MAVEN_VERSION}" -doctitle "corvex-tarn ${CORVEX_MAVEN_VERSION} API"
          -d ${CORVEX_JAVADOC_DIR} -sourcepath ${PROJECT_SOURCE_DIR}/java/src -subpackages com.orvanti
  DEPENDS ${CORVEX_API_SOURCE_FILES}
  COMMENT "Javadoc of the API into ${CORVEX_JAVADOC_DIR}"
  VERBATIM)
add_custom_target(corvex_tarn_javadoc ALL DEPENDS ${CORVEX_JAVADOC_DIR}/index.html)

set(CORVEX_MAVEN_FILES ${CORVEX_MAVEN_BASE}.jar ${CORVEX_MAVEN_BASE}.pom
  ${CORVEX_MAVEN_BASE}-sources.jar ${CORVEX_MAVEN_BASE}-javadoc.jar)
set(CORVEX_MAVEN_CHECKSUMS)
foreach(f IN LISTS CORVEX_MAVEN_FILES)
  list(APPEND CORVEX_MAVEN_CHECKSUMS ${f}.sha1 ${f}.md5)
endforeach()
add_custom_command(OUTPUT ${CORVEX_MAVEN_FILES} ${CORVEX_MAVEN_CHECKSUMS}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVEX_MAVEN_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVEX_MAVEN_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVEX_VERSIONED_JAR} ${CORVEX_MAVEN_BASE}.jar
  COMMAND ${CMAKE_COMMAND} -E copy ${CORVEX_POM} ${CORVEX_MAVEN_BASE}.pom
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${CORVEX_MAVEN_BASE}-sources.jar -C ${PROJECT_SOURCE_DIR}/java/src .
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${CORVEX_MAVEN_BASE}-javadoc.jar -C ${CORVEX_JAVADOC_DIR} .
  COMMAND ${CMAKE_COMMAND} "-DFILES=${CORVEX_MAVEN_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/checksums.cmake
  DEPENDS ${CORVEX_VERSIONED_JAR} ${CORVEX_POM} ${CORVEX_API_SOURCE_FILES} ${CORVEX_JAVADOC_DIR}/index.html
          ${PROJECT_SOURCE_DIR}/cmake/checksums.cmake
  COMMENT "Maven repository in ${CORVEX_MAVEN_REPO}"
  VERBATIM)
add_custom_target(corvex_tarn_maven_repo ALL DEPENDS ${CORVEX_MAVEN_FILES} ${CORVEX_MAVEN_CHECKSUMS})
add_dependencies(corvex_tarn_maven_repo corvex_tarn corvex_tarn_javadoc)
install(DIRECTORY ${CORVEX_MAVEN_REPO}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/maven-repo COMPONENT runtime)

# The helpers for function authors, where an installed tree keeps them.
install(FILES ${PROJECT_SOURCE_DIR}/examples/component/tarn_function.py ${PROJECT_SOURCE_DIR}/examples/component/tarn_function.js
  DESTINATION ${CMAKE_INSTALL_DATADIR}/corvex_tarn COMPONENT runtime)
