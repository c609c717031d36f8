# The message cache: summaries of fetched messages for the message list,
# made from the IMAP client's header blocks with the MIME parser.
if(NOT TARGET larkspine-mail-imap OR NOT TARGET larkspine-mail-mime)
  return()
endif()

set(LARKSPINE_MESSAGE_CACHE_DIR ${CMAKE_CURRENT_SOURCE_DIR})

target_sources(larkspine-mail-desktop PRIVATE
  ${LARKSPINE_MESSAGE_CACHE_DIR}/src/message_cache/summaries.cpp)
target_link_libraries(larkspine-mail-desktop PUBLIC larkspine-mail-imap larkspine-mail-mime)

if(BUILD_TESTING)
  larkspine_test(larkspine-desktop-message-cache-tests
    SOURCES ${LARKSPINE_MESSAGE_CACHE_DIR}/tests/message_cache/summaries_test.cpp
    DEPS larkspine-mail-desktop
    LABEL larkspine-mail-desktop)
endif()
