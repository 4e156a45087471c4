# The target "products": every program and library of the product, without the
# tests, benchmarks and fuzz targets (the folders tests/ and bench/). scripts/test
# builds it optimised with warnings as errors (build/cpu-models), for the warnings
# only the optimiser sees in product code. Made once the whole tree is configured.
function(vantor_collect_products dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
    if(rel MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    vantor_collect_products(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vantor_add_products_target)
  vantor_collect_products(${PROJECT_SOURCE_DIR} products)
  add_custom_target(products)
  if(products)
    add_dependencies(products ${products})
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vantor_add_products_target)
