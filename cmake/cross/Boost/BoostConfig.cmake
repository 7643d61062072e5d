# Boost for the cross build: the host's headers, reached through the cross prefix's
# own include directory (a symlink), so the host's /usr/include never joins the
# target's include path. Only header-only use is possible; a requested component
# stands for its headers (Boost.JSON is compiled into the tree in header-only mode).
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${WGBOX_CROSS_PREFIX}/include")
  add_library(Boost::boost ALIAS Boost::headers)
endif()
foreach(_wgbox_comp IN LISTS Boost_FIND_COMPONENTS)
  if(NOT TARGET Boost::${_wgbox_comp})
    add_library(Boost::${_wgbox_comp} INTERFACE IMPORTED)
    set_target_properties(Boost::${_wgbox_comp} PROPERTIES
      INTERFACE_LINK_LIBRARIES Boost::headers)
  endif()
  set(Boost_${_wgbox_comp}_FOUND TRUE)
endforeach()
unset(_wgbox_comp)
set(Boost_INCLUDE_DIRS "${WGBOX_CROSS_PREFIX}/include")
