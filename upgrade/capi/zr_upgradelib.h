/* Upgrade library: C entry.
 *
 * Checks and upgrades one software component of the machine at a time (the shell, the PLC
 * program, the head-driver package, the PLC runtime, or the first three in one run), taking the
 * new versions from update folders named in "upgrade_configuration.json" in the current
 * directory. Every function returns 0 on success, -1 on misuse or an error (its text goes to the
 * configured log callback at level 1) and never lets an exception out. Calls block the caller
 * while services restart and installers run; the library starts no thread and takes no lock, so
 * one thread at a time may call it. */
#ifndef ZR_UPGRADELIB_H
#define ZR_UPGRADELIB_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZR_UPGRADELIB_API __attribute__((visibility("default")))
#else
#define ZR_UPGRADELIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* level 0: information, 1: error, 2: warning, 3: debug */
typedef void (*zr_upgradelib_log_callback_t)(const char* text, int32_t level);

typedef struct zr_upgradelib_config_t {
    int32_t component;                /* 0 PLC, 1 METEOR, 2 SHELL, 3 RTE, 4 AUTOMATIC */
    zr_upgradelib_log_callback_t log; /* may be null */
} zr_upgradelib_config_t;

ZR_UPGRADELIB_API const char* zr_upgradelib_version(void);
ZR_UPGRADELIB_API const char* zr_upgradelib_level_name(int32_t level);
/* A null configuration means the PLC component and keeps the callback given before. */
ZR_UPGRADELIB_API int32_t zr_upgradelib_init(const zr_upgradelib_config_t* config);
/* 0 when an upgrade is to be done. */
ZR_UPGRADELIB_API int32_t zr_upgradelib_check(void);
ZR_UPGRADELIB_API int32_t zr_upgradelib_upgrade(void);
/* 0 also when the library was not initialised. */
ZR_UPGRADELIB_API int32_t zr_upgradelib_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
