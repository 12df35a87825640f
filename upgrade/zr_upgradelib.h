// C entry of the upgrade library: upgrades one software component at a time.
//
// Every function returns 0 on success; no exception leaves them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The configuration record (component kind, update folders, log callback).
typedef struct zr_upgradelib_config_t zr_upgradelib_config_t;

int32_t zr_upgradelib_init(const zr_upgradelib_config_t* config);
int32_t zr_upgradelib_upgrade(void);
int32_t zr_upgradelib_check(void);
int32_t zr_upgradelib_cleanup(void);

#ifdef __cplusplus
}
#endif
