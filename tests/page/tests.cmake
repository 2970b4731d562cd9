# The page's tests: its pure functions under Node's own runner, and the frame in
# headless Chromium against a real device, in a network namespace of its own.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME page_frame_functions COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/page/frame_test.js)
set_tests_properties(page_frame_functions PROPERTIES LABELS unit TIMEOUT 120)
# A page test under Node in headless Chromium, inside a namespace pair of its own.
function(add_browser_test name script timeout)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/page/in_namespace.sh
                   ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/page/${script})
  set_tests_properties(${name} PROPERTIES
    LABELS e2e RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT ${timeout}
    ENVIRONMENT "ZELK_PAGE_ROOT=${PAGE_ROOT};ZELK_HEADLESS=$<TARGET_FILE:zelk-headless>;ZELK_SCREENSHOTS=${CMAKE_BINARY_DIR}")
endfunction()

add_browser_test(page_frame_browser frame_browser_test.js 300)
# The views against two devices, one in each namespace of the pair.
add_browser_test(page_views_browser views_test.js 600)

# The page in the program's own web view with the whole core, offscreen; the core
# discovers peers, so it too runs in a namespace of its own.
add_executable(test_page_program ${CMAKE_SOURCE_DIR}/tests/page/program_frame_test.cpp
                                 ${CMAKE_SOURCE_DIR}/tests/shell/main.cpp)
target_compile_options(test_page_program PRIVATE -Wall -Wextra)
target_include_directories(test_page_program PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(test_page_program PRIVATE FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_link_libraries(test_page_program PRIVATE zelk_shell zelk_resources Qt5::Test GTest::gtest)
add_test(NAME page_program_frame
         COMMAND ${CMAKE_SOURCE_DIR}/tests/page/in_namespace.sh $<TARGET_FILE:test_page_program>)
set_tests_properties(page_program_frame PROPERTIES
  LABELS e2e RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZELK_SCREENSHOTS=${CMAKE_BINARY_DIR}")

# The views in the program's web view with the whole core as one device and a
# headless device in the pair's other namespace.
add_executable(test_page_program_views ${CMAKE_SOURCE_DIR}/tests/page/program_views_test.cpp
                                       ${CMAKE_SOURCE_DIR}/tests/shell/main.cpp
                                       ${CMAKE_SOURCE_DIR}/tests/support/fake_opener.cpp)
target_compile_options(test_page_program_views PRIVATE -Wall -Wextra)
target_include_directories(test_page_program_views PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(test_page_program_views PRIVATE ZELK_HEADLESS="$<TARGET_FILE:zelk-headless>"
                           NETNS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/e2e/netns.sh"
                           FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
add_dependencies(test_page_program_views zelk-headless)
target_link_libraries(test_page_program_views PRIVATE zelk_shell zelk_resources Qt5::Test GTest::gtest)
add_test(NAME page_program_views
         COMMAND ${CMAKE_SOURCE_DIR}/tests/page/in_namespace.sh $<TARGET_FILE:test_page_program_views>)
set_tests_properties(page_program_views PROPERTIES
  LABELS e2e RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZELK_SCREENSHOTS=${CMAKE_BINARY_DIR}")

# Peer-list pulls under a burst of chat events, against one device that knows 202 peers.
add_browser_test(page_peer_pulls_browser peer_pulls_browser_test.js 300)
