/* Write-filter library: C entry.
 *
 * Commits files on the write-protected system volume and switches the protection, over the
 * unified filter (Windows 10) or the file-based filter (other versions). No exception leaves
 * these functions: they return 0 on success, -1 on an error or misuse and -2 when the machine
 * has no write filter, and pass each error text to the configured callback (level 1).
 *
 * Every function may be called from any thread: the library serialises its calls, so cleanup
 * never runs while another call is inside the library. The callback runs on the calling thread
 * inside the call, after the library has let go of its lock, so it may take locks of its own or
 * call the library again. */
#ifndef ZR_WRITEFILTERLIB_H
#define ZR_WRITEFILTERLIB_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZR_WRITEFILTERLIB_API __attribute__((visibility("default")))
#else
#define ZR_WRITEFILTERLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* level 0: information, 1: error text */
typedef void (*zr_writefilterlib_log_callback_t)(const char* message, int32_t level);

/* Bit 1 of the flags: the file-based filter commits through its manager program. Bit 0 is
 * kept by the file-based filter and not used. The unified filter ignores the flags. */
#define ZR_WRITEFILTERLIB_COMMIT_WITH_MANAGER 2

#pragma pack(push, 4)
typedef struct zr_writefilterlib_config_t {
    int32_t flags;                             /* offset 0 */
    zr_writefilterlib_log_callback_t callback; /* offset 4, may be null */
} zr_writefilterlib_config_t;
#pragma pack(pop)

ZR_WRITEFILTERLIB_API int32_t zr_writefilterlib_init(const zr_writefilterlib_config_t* config);
ZR_WRITEFILTERLIB_API int32_t zr_writefilterlib_cleanup(void);
ZR_WRITEFILTERLIB_API int32_t zr_writefilterlib_enable(void);
ZR_WRITEFILTERLIB_API int32_t zr_writefilterlib_disable(void);
/* On 0 one byte is written through each pointer; null pointers give -1. */
ZR_WRITEFILTERLIB_API int32_t zr_writefilterlib_get_state(bool* current, bool* next);
ZR_WRITEFILTERLIB_API int32_t zr_writefilterlib_commit_file(const char* utf8Path);
ZR_WRITEFILTERLIB_API const char* zr_writefilterlib_version(void);

#ifdef __cplusplus
}
#endif

#endif
