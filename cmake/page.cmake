# The page as the program's resource root, laid out in ${PAGE_ROOT}:
#   cordova.js, icon.png, icon_alert.png      beside www, as the page and window load them
#   www/...                                   the page's own files from www/
#   www/bower_components/<library>/<file>     the npm libraries the start page loads
#   www/scripts/fastclick.js
#   www/images/...                            pictures rendered from www/pictures/*.svg
# The target "page" builds it; PAGE_OUTPUTS lists every file in it, and
# ${PAGE_QRC} is the Qt resource file that lists them all.

set(PAGE_ROOT ${CMAKE_BINARY_DIR}/page)
set(PAGE_QRC ${CMAKE_BINARY_DIR}/page.qrc)
set(PAGE_OUTPUTS "")
set(NPM_DIR ${CMAKE_SOURCE_DIR}/node_modules)

function(page_copy source destination)
  add_custom_command(OUTPUT ${PAGE_ROOT}/${destination}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PAGE_ROOT}/${destination}
                     DEPENDS ${source} VERBATIM)
  set(PAGE_OUTPUTS ${PAGE_OUTPUTS} ${destination} PARENT_SCOPE)
endfunction()

# The page's own files; the picture drawings are sources, not resources.
file(GLOB_RECURSE page_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/www ${CMAKE_SOURCE_DIR}/www/*)
list(FILTER page_files EXCLUDE REGEX "^pictures/")
foreach(file ${page_files})
  if(file STREQUAL "cordova.js")
    page_copy(${CMAKE_SOURCE_DIR}/www/${file} cordova.js)
  else()
    page_copy(${CMAKE_SOURCE_DIR}/www/${file} www/${file})
  endif()
endforeach()

# Libraries from node_modules (installed by scripts/setup with npm ci): package file,
# then where the start page loads it.
set(page_libraries
  "angular/angular.js|www/bower_components/angular/angular.js"
  "angular-touch/angular-touch.js|www/bower_components/angular-touch/angular-touch.js"
  "angular-sanitize/angular-sanitize.js|www/bower_components/angular-sanitize/angular-sanitize.js"
  "angular-cookies/angular-cookies.js|www/bower_components/angular-cookies/angular-cookies.js"
  "angular-translate/dist/angular-translate.js|www/bower_components/angular-translate/angular-translate.js"
  "angular-translate-storage-cookie/angular-translate-storage-cookie.js|www/bower_components/angular-translate-storage-cookie/angular-translate-storage-cookie.js"
  "angular-translate-storage-local/angular-translate-storage-local.js|www/bower_components/angular-translate-storage-local/angular-translate-storage-local.js"
  "angular-translate-loader-static-files/angular-translate-loader-static-files.js|www/bower_components/angular-translate-loader-static-files/angular-translate-loader-static-files.js"
  "angular-translate-handler-log/angular-translate-handler-log.js|www/bower_components/angular-translate-handler-log/angular-translate-handler-log.js"
  "angular-dynamic-locale/dist/tmhDynamicLocale.js|www/bower_components/angular-dynamic-locale/tmhDynamicLocale.js"
  "angularjs-toaster/toaster.js|www/bower_components/angularjs-toaster/toaster.js"
  "angularjs-toaster/toaster.css|www/bower_components/angularjs-toaster/toaster.css"
  "angular-carousel/dist/angular-carousel.js|www/bower_components/angular-carousel/angular-carousel.js"
  "angular-carousel/dist/angular-carousel.css|www/bower_components/angular-carousel/angular-carousel.css"
  "jquery/dist/jquery.js|www/bower_components/jquery/jquery.js"
  "fastclick/lib/fastclick.js|www/scripts/fastclick.js")
set(PAGE_LIBRARIES_PRESENT TRUE)
foreach(entry ${page_libraries})
  string(REPLACE "|" ";" pair ${entry})
  list(GET pair 0 source)
  list(GET pair 1 destination)
  if(NOT EXISTS ${NPM_DIR}/${source})
    set(PAGE_LIBRARIES_PRESENT FALSE)
  endif()
  page_copy(${NPM_DIR}/${source} ${destination})
endforeach()
if(NOT PAGE_LIBRARIES_PRESENT)
  message(FATAL_ERROR "The page's libraries are missing from node_modules: run scripts/setup (npm ci) first.")
endif()

# Pictures: drawing, picture, width, height. The wide ones are photographs' places
# (help slides, empty list), so JPEG as the page names them.
add_executable(render_picture ${CMAKE_SOURCE_DIR}/www/pictures/render_picture.cpp)
target_compile_options(render_picture PRIVATE -Wall -Wextra)
target_link_libraries(render_picture PRIVATE Qt5::Gui)
set(page_pictures
  "icon|icon.png|256|256"
  "icon_alert|icon_alert.png|256|256"
  "waiting|www/images/waiting.jpg|400|300"
  "devices1|www/images/devices1.jpg|800|600"
  "superpower|www/images/superpower.jpg|800|600"
  "devices3|www/images/devices3.jpg|800|600"
  "missing_image|www/images/missing_image.png|128|128")
foreach(name laptop-mac desktop-mac android windows tablet-ipad cellphone-iphone linux)
  list(APPEND page_pictures "devices/${name}|www/images/devices/${name}.png|64|64")
endforeach()
foreach(name settings arrowlefta arrowrighta arrowdowna paperclip checkmark_chat upload download laugh)
  list(APPEND page_pictures "icons/${name}|www/images/icons/${name}.png|96|96")
endforeach()
foreach(name on off)
  list(APPEND page_pictures "icons/${name}|www/images/icons/${name}.png|96|48")
endforeach()
foreach(entry ${page_pictures})
  string(REPLACE "|" ";" fields ${entry})
  list(GET fields 0 drawing)
  list(GET fields 1 picture)
  list(GET fields 2 width)
  list(GET fields 3 height)
  get_filename_component(folder ${PAGE_ROOT}/${picture} DIRECTORY)
  add_custom_command(OUTPUT ${PAGE_ROOT}/${picture}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                     COMMAND render_picture ${CMAKE_SOURCE_DIR}/www/pictures/${drawing}.svg ${PAGE_ROOT}/${picture} ${width} ${height}
                     DEPENDS render_picture ${CMAKE_SOURCE_DIR}/www/pictures/${drawing}.svg VERBATIM)
  list(APPEND PAGE_OUTPUTS ${picture})
endforeach()

# The resource file: every file of the tree under its path from the root, so a new
# file in www/ needs no hand-kept list.
set(qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/\">\n")
set(page_absolute "")
foreach(file ${PAGE_OUTPUTS})
  string(APPEND qrc "  <file alias=\"${file}\">${PAGE_ROOT}/${file}</file>\n")
  list(APPEND page_absolute ${PAGE_ROOT}/${file})
endforeach()
string(APPEND qrc "</qresource>\n</RCC>\n")
file(GENERATE OUTPUT ${PAGE_QRC} CONTENT "${qrc}")

add_custom_target(page ALL DEPENDS ${page_absolute})

# The page's tests: its pure functions under Node's own runner, and the frame in
# headless Chromium against a real device, in a network namespace of its own.
find_program(NODE_EXECUTABLE node REQUIRED)
add_test(NAME page_frame_functions COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/page/frame_test.js)
set_tests_properties(page_frame_functions PROPERTIES LABELS unit TIMEOUT 120)
add_test(NAME page_frame_browser
         COMMAND ${CMAKE_SOURCE_DIR}/tests/page/in_namespace.sh
                 ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/page/frame_browser_test.js)
set_tests_properties(page_frame_browser PROPERTIES
  LABELS e2e RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300
  ENVIRONMENT "ZELK_PAGE_ROOT=${PAGE_ROOT};ZELK_HEADLESS=$<TARGET_FILE:zelk-headless>;ZELK_SCREENSHOTS=${CMAKE_BINARY_DIR}")
