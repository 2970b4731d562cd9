# The page as the program's resource root, laid out in ${PAGE_ROOT}:
#   cordova.js, icon.png, icon_alert.png      beside www (from resource-root/), as the
#                                             page and the window load them
#   www/...                                   the page's own files from www/
#   www/bower_components/<library>/<file>     the npm libraries the start page loads
#   www/scripts/fastclick.js
#   www/scripts/quorlin_templates.js          the views' templates (scripts/**/*.html) for
#                                             the template cache
#   www/images/...                            pictures rendered from www/pictures/*.svg
# The target "page" builds it; PAGE_OUTPUTS lists every file in it, by its path
# from the root, from the folders' contents at configure time.

set(PAGE_ROOT ${CMAKE_BINARY_DIR}/page)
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
  page_copy(${CMAKE_SOURCE_DIR}/www/${file} www/${file})
endforeach()
# The views' templates, put into the page's template cache by a script made here.
file(GLOB_RECURSE page_templates CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/www/scripts/*.html)
add_custom_command(OUTPUT ${PAGE_ROOT}/www/scripts/quorlin_templates.js
                   COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/www
                           -DOUTPUT=${PAGE_ROOT}/www/scripts/quorlin_templates.js
                           -P ${CMAKE_SOURCE_DIR}/cmake/page_templates.cmake
                   DEPENDS ${page_templates} ${CMAKE_SOURCE_DIR}/cmake/page_templates.cmake VERBATIM)
list(APPEND PAGE_OUTPUTS www/scripts/quorlin_templates.js)
file(GLOB_RECURSE root_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/resource-root ${CMAKE_SOURCE_DIR}/resource-root/*)
foreach(file ${root_files})
  page_copy(${CMAKE_SOURCE_DIR}/resource-root/${file} ${file})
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

set(page_absolute "")
foreach(file ${PAGE_OUTPUTS})
  list(APPEND page_absolute ${PAGE_ROOT}/${file})
endforeach()
add_custom_target(page ALL DEPENDS ${page_absolute})

