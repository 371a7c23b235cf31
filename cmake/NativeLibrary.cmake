# The native library: exported methods, proxy, components and events, built
# once as objects so the tests can link them against a stand-in server.
file(GLOB CORVEX_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/jni/*.cpp ${PROJECT_SOURCE_DIR}/proxy/*.cpp
  ${PROJECT_SOURCE_DIR}/components/*.cpp ${PROJECT_SOURCE_DIR}/events/*.cpp)

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CORVEX_PLATFORM_DIR)
string(REPLACE "amd64" "x86_64" CORVEX_PLATFORM_DIR "${CORVEX_PLATFORM_DIR}")

add_library(corvex_tarn_core OBJECT ${CORVEX_CORE_SOURCES})
add_dependencies(corvex_tarn_core corvex_tarn_classes)
target_include_directories(corvex_tarn_core PUBLIC
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/server/include ${CMAKE_BINARY_DIR}/jni_headers
  ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
target_link_libraries(corvex_tarn_core PUBLIC host_bridge Boost::headers Boost::thread Boost::date_time)
target_compile_definitions(corvex_tarn_core PRIVATE
  CORVEX_VERSION="${PROJECT_VERSION}" CORVEX_PLATFORM_DIR="${CORVEX_PLATFORM_DIR}")

add_library(corvex_tarn_jni SHARED $<TARGET_OBJECTS:corvex_tarn_core>)
set_target_properties(corvex_tarn_jni PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(corvex_tarn_jni PRIVATE corvex_tarn_core in_vornak_server host_bridge)
# Only the JNI entry points, throwJavaException and the identity variables
# leave the library; Boost's default-visibility inlines stay inside.
target_link_options(corvex_tarn_jni PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map -Wl,--exclude-libs,ALL -Wl,-z,defs)
set_property(TARGET corvex_tarn_jni APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
