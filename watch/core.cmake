target_sources(watch PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/classifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/review.cpp
  ${CMAKE_CURRENT_LIST_DIR}/suspect_tally.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch_shared.cpp
)
