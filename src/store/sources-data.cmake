# The file, content, keep-offline, board, contact, external-account, edit-log and share-wrap
# tables of the store.
find_package(ICU REQUIRED COMPONENTS uc)
target_sources(qm_store PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boards.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/external_accounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/doc_edits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/share_wraps.cpp)
target_link_libraries(qm_store PRIVATE ICU::uc)
