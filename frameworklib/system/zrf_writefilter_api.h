// The write-filter library's C entry as the framework's front calls it.
#pragma once

#include <cstdint>

#if __has_include("writefilter/zr_writefilterlib.h")
#include "writefilter/zr_writefilterlib.h"
#else
extern "C" {
typedef void (*zr_writefilterlib_log_callback_t)(const char* message, int32_t level);
#pragma pack(push, 4)
typedef struct zr_writefilterlib_config_t {
    int32_t flags;
    zr_writefilterlib_log_callback_t callback;
} zr_writefilterlib_config_t;
#pragma pack(pop)
int32_t zr_writefilterlib_init(const zr_writefilterlib_config_t* config);
int32_t zr_writefilterlib_cleanup(void);
int32_t zr_writefilterlib_enable(void);
int32_t zr_writefilterlib_disable(void);
int32_t zr_writefilterlib_get_state(bool* current, bool* next);
int32_t zr_writefilterlib_commit_file(const char* utf8Path);
const char* zr_writefilterlib_version(void);
}
#endif
