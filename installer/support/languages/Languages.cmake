# The installer's translation catalogues, a resource ":/languages/<code>.qm"
# of `target`: zh-cn is compiled from its .ts file, the other fourteen hold
# no message (the catalogue header alone).
find_package(Qt5LinguistTools REQUIRED)

function(nr_installer_languages target)
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/languages)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(OUTPUT ${out}/zh-cn.qm
    COMMAND Qt5::lrelease -silent ${src}/zh-cn.ts -qm ${out}/zh-cn.qm
    DEPENDS ${src}/zh-cn.ts
    VERBATIM)
  set(qrc ${out}/installer_languages.qrc)
  set(entries "    <file alias=\"zh-cn.qm\">${out}/zh-cn.qm</file>\n")
  foreach(code de-de en-us es-es fr-fr id-id it-it ja-jp ko-kr pt-pt ru-ru th-th tr-tr vi-vn zh-tw)
    string(APPEND entries "    <file alias=\"${code}.qm\">${src}/${code}.qm</file>\n")
  endforeach()
  file(CONFIGURE OUTPUT ${qrc} CONTENT "<RCC>\n  <qresource prefix=\"/languages\">\n${entries}  </qresource>\n</RCC>\n")
  set_source_files_properties(${qrc} PROPERTIES SKIP_AUTORCC ON)
  qt5_add_resources(resources ${qrc} OPTIONS -no-compress)
  target_sources(${target} PRIVATE ${resources} ${out}/zh-cn.qm)
endfunction()
