/* Symbol visibility for libzelcast: everything is hidden unless marked. */
#ifndef ZELCAST_EXPORT_H
#define ZELCAST_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZEL_EXPORT __attribute__((visibility("default")))
#else
#define ZEL_EXPORT
#endif

#ifdef __cplusplus
#define ZEL_EXTERN_C_BEGIN extern "C" {
#define ZEL_EXTERN_C_END }
#define ZEL_NOEXCEPT noexcept
#else
#define ZEL_EXTERN_C_BEGIN
#define ZEL_EXTERN_C_END
#define ZEL_NOEXCEPT
#endif

#endif
