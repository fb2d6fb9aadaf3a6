# libstdc++ 12 offers std::expected only where __cpp_concepts names C++20's final concepts.
# clang before 19 implements what <expected> needs of them (conditionally trivial special
# members) but still announces the first draft's value, so it is told the final one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
