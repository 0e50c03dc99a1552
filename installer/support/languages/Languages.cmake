# The installer's translation catalogues, a resource ":/languages/<code>.qm"
# of `target`: zh-cn and en-us are compiled from their .ts files, the other
# thirteen hold no message (the catalogue header alone; those languages
# show the en-us texts).
find_package(Qt5LinguistTools REQUIRED)

function(nr_installer_languages target)
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/languages)
  file(MAKE_DIRECTORY ${out})
  set(entries "")
  set(compiled "")
  foreach(code zh-cn en-us)
    add_custom_command(OUTPUT ${out}/${code}.qm
      COMMAND Qt5::lrelease -silent ${src}/${code}.ts -qm ${out}/${code}.qm
      DEPENDS ${src}/${code}.ts
      VERBATIM)
    string(APPEND entries "    <file alias=\"${code}.qm\">${out}/${code}.qm</file>\n")
    list(APPEND compiled ${out}/${code}.qm)
  endforeach()
  set(qrc ${out}/installer_languages.qrc)
  foreach(code de-de es-es fr-fr id-id it-it ja-jp ko-kr pt-pt ru-ru th-th tr-tr vi-vn zh-tw)
    string(APPEND entries "    <file alias=\"${code}.qm\">${src}/${code}.qm</file>\n")
  endforeach()
  file(CONFIGURE OUTPUT ${qrc} CONTENT "<RCC>\n  <qresource prefix=\"/languages\">\n${entries}  </qresource>\n</RCC>\n")
  set_source_files_properties(${qrc} PROPERTIES SKIP_AUTORCC ON)
  qt5_add_resources(resources ${qrc} OPTIONS -no-compress)
  target_sources(${target} PRIVATE ${resources} ${compiled})
endfunction()
