# Boost without any shared library of its own, so the shipped library loads
# where only the C and C++ runtimes and the JVM are present. Thread, date-time
# and system link as Debian's static archives (built position-independent, so
# they fit a shared library; date-time and system are header-only stubs).
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS thread date_time system)

# Boost.JSON is compiled from its src.hpp into every binary that links
# Boost::json: each takes this one object from the archive.
set(CORVEX_BOOST_JSON_SOURCE ${CMAKE_BINARY_DIR}/generated/boost_json.cpp)
file(CONFIGURE OUTPUT ${CORVEX_BOOST_JSON_SOURCE} CONTENT "#include <boost/json/src.hpp>\n")
add_library(corvex_boost_json STATIC ${CORVEX_BOOST_JSON_SOURCE})
target_link_libraries(corvex_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS corvex_boost_json)
