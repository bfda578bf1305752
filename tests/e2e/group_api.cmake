# Whether the library has the speaker group, for the tools that use it
# (tests/e2e/group_api_shim.h). ZEL_HAVE_GROUP: AUTO (default) takes the
# group to be there when include/zelcast/zelcast.h declares zelcast_group_new,
# looked at on every configure (and the header's changes configure again);
# ON or OFF say so. zel_use_group_api(TARGET) gives a target the shim's
# definitions.
set(ZEL_HAVE_GROUP AUTO CACHE STRING "The library has the speaker group: AUTO (from the header), ON or OFF")
set_property(CACHE ZEL_HAVE_GROUP PROPERTY STRINGS AUTO ON OFF)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/zelcast/zelcast.h)
file(STRINGS ${CMAKE_SOURCE_DIR}/include/zelcast/zelcast.h ZEL_GROUP_DECLARATION REGEX "zelcast_group_new")
if(ZEL_GROUP_DECLARATION)
  set(ZEL_GROUP_IN_HEADER ON)
else()
  set(ZEL_GROUP_IN_HEADER OFF)
endif()
if(ZEL_HAVE_GROUP STREQUAL "AUTO")
  set(ZEL_GROUP_ON ${ZEL_GROUP_IN_HEADER})
elseif(ZEL_HAVE_GROUP)
  set(ZEL_GROUP_ON ON)
else()
  set(ZEL_GROUP_ON OFF)
endif()

function(zel_use_group_api target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  if(ZEL_GROUP_ON)
    target_compile_definitions(${target} PRIVATE ZEL_HAVE_GROUP=1)
  else()
    target_compile_definitions(${target} PRIVATE ZEL_HAVE_GROUP=0)
  endif()
  if(ZEL_GROUP_IN_HEADER)
    target_compile_definitions(${target} PRIVATE ZEL_GROUP_IN_HEADER)
  endif()
endfunction()
