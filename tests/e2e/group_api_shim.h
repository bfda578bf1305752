/* The speaker group's public calls for the test drivers and zelcast-play,
 * while the library they are built against may not have them yet.
 *
 * Include this instead of <zelcast/zelcast.h>. The build defines
 *   ZEL_GROUP_IN_HEADER  when include/zelcast/zelcast.h declares the group
 *                        (found at configure time): the header's own
 *                        declarations are used and nothing is declared here;
 *   ZEL_HAVE_GROUP=0|1   whether the library is taken to have the group
 *                        (the CMake option of the same name).
 * Without the header's declarations, the calls are declared here (as weak
 * symbols unless ZEL_HAVE_GROUP), so the code that uses them compiles and
 * links against a library without them. The tools call no group function
 * unless zel_group_available(). */
#ifndef ZELCAST_TESTS_E2E_GROUP_API_SHIM_H
#define ZELCAST_TESTS_E2E_GROUP_API_SHIM_H

#include <zelcast/zelcast.h>

#ifndef ZEL_HAVE_GROUP
#define ZEL_HAVE_GROUP 0
#endif

#ifndef ZEL_GROUP_IN_HEADER

/* Forced on without the header's declarations: plain references, so a
 * library without the calls fails the link instead of the tests. */
#if ZEL_HAVE_GROUP
#define ZEL_GROUP_WEAK
#else
#define ZEL_GROUP_WEAK __attribute__((weak))
#endif

ZEL_EXTERN_C_BEGIN

typedef struct zelcast_group zelcast_group;

enum {
  ZELCAST_EVENT_GROUP_MEMBER_LEFT = 8,  /* text1 reason, text2 speaker address */
  ZELCAST_EVENT_GROUP_MEMBER_JOINED = 9 /* text2 speaker address */
};

enum {
  ZELCAST_ERR_IN_GROUP = 20,     /* the client is in a group, or streams on its own */
  ZELCAST_ERR_NOT_IN_GROUP = 21, /* the client is not a member */
  ZELCAST_ERR_GROUP_EMPTY = 22   /* the group has no members */
};

typedef void (*zelcast_group_listener)(zelcast_group *group, zelcast_client *member, uint32_t event,
                                       const char *text1, const char *text2, void *user_data);

ZEL_GROUP_WEAK zelcast_group *zelcast_group_new(void) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK void zelcast_group_release(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_set_event_listener(zelcast_group *group, zelcast_group_listener listener,
                                                         void *user_data) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_add(zelcast_group *group, zelcast_client *client) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_remove(zelcast_group *group, zelcast_client *client) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_get_members(zelcast_group *group, zelcast_client **out, uint32_t capacity,
                                                  uint32_t *count) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_set_member_offset(zelcast_group *group, zelcast_client *client,
                                                        int32_t us) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_play_audio(zelcast_group *group, const char *path, int64_t start,
                                                 float volume) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_pause(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_resume(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_stop(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK uint32_t zelcast_group_set_progress(zelcast_group *group, int64_t seconds) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK int64_t zelcast_group_get_progress(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_GROUP_WEAK int64_t zelcast_group_get_duration(zelcast_group *group) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

#endif

static inline int zel_group_available(void) {
  return ZEL_HAVE_GROUP;
}

#endif
