# fmt for the cross build, in header-only mode from the host's headers (through the
# cross prefix's own include directory). fmt::fmt is the header-only form too, so
# targets link the same name natively and on the target. A fixed thousands
# separator keeps std::locale, and the iostream machinery behind it, out of the
# executable (nothing formats with the "L" flag).
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${WGBOX_CROSS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1;FMT_STATIC_THOUSANDS_SEPARATOR=','")
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt-header-only)
endif()
