# The capture layer over libpcap, the capture thread and the adapter list.
target_sources(watch PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/adapters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pcap_file_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_socket.cpp
)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PCAP QUIET IMPORTED_TARGET libpcap)
endif()
if(TARGET PkgConfig::PCAP)
  target_link_libraries(watch PUBLIC PkgConfig::PCAP)
else()
  find_path(PCAP_INCLUDE_DIR pcap/pcap.h REQUIRED)
  find_library(PCAP_LIBRARY pcap REQUIRED)
  target_include_directories(watch PRIVATE ${PCAP_INCLUDE_DIR})
  target_link_libraries(watch PUBLIC ${PCAP_LIBRARY})
endif()
