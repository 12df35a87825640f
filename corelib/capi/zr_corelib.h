/* C entry of the core library: init first, cleanup last, from one thread. */
#ifndef ZR_CORELIB_H
#define ZR_CORELIB_H

#include <stdbool.h>
#include <stdint.h>

#define ZR_CORELIB_DEBUG_MEMORY 1 /* stored with the flags; nothing else reads it */
#define ZR_CORELIB_LOG 2          /* also create the library's log manager */

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the process-wide platform (and with ZR_CORELIB_LOG the log manager). Returns true;
   the constructors' exceptions reach the caller. */
bool zr_corelib_init(int32_t flags);
/* Deletes the log manager (when init created one), then the platform. Safe to repeat. */
void zr_corelib_cleanup(void);
/* "1.1.26" */
const char* zr_corelib_version(void);

#ifdef __cplusplus
}
#endif

#endif
