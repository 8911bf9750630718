# The command-argument records that need compiled code.
target_sources(qm_records PRIVATE ${CMAKE_CURRENT_LIST_DIR}/drive_settings.cpp)
