# Run with cmake -P: writes OUTPUT, a script that puts every view template of the
# page (the *.html files under ROOT/scripts) into $templateCache under the path the
# views name in templateUrl, so that no view waits for a file to load.
#   cmake -DROOT=<www folder> -DOUTPUT=<script> -P page_templates.cmake
file(GLOB_RECURSE templates RELATIVE ${ROOT} ${ROOT}/scripts/*.html)
list(SORT templates)
set(text "// Made by the build from the templates beside the view scripts; edit those.\n")
string(APPEND text "quorlin_app.run(['$templateCache', function ($templateCache) {\n")
foreach(template ${templates})
  file(READ ${ROOT}/${template} content)
  # One JavaScript string literal in single quotes.
  string(REPLACE "\\" "\\\\" content "${content}")
  string(REPLACE "'" "\\'" content "${content}")
  string(REPLACE "\r" "" content "${content}")
  string(REPLACE "\n" "\\n" content "${content}")
  string(APPEND text "  $templateCache.put('${template}',\n    '${content}');\n")
endforeach()
string(APPEND text "}]);\n")
file(WRITE ${OUTPUT} "${text}")
