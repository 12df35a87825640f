/*
 * Opens an installer package read-only with libmsi and runs one parameterised query on its
 * Property table. It returns the value, or an empty string on any failure.
 */
#include "upgrade/msi_property.h"

#include <libmsi.h>

#include <memory>

namespace zr::upgradelib::msi {
namespace {

// Deleter that hands libmsi objects back to GObject reference counting, so every early return
// releases what was created.
struct GObjectUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectUnref>;

}  // namespace

std::string readProperty(const std::string& nativePackagePath, const std::string& name) {
    GError* error = nullptr;
    Owned<LibmsiDatabase> db(
        libmsi_database_new(nativePackagePath.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error));
    // GLib requires a set GError to be cleared before the same pointer is passed to the next call.
    if (error) g_clear_error(&error);
    if (!db) return "";
    Owned<LibmsiQuery> query(
        libmsi_query_new(db.get(), "SELECT `Value` FROM `Property` WHERE `Property`=?", &error));
    if (error) g_clear_error(&error);
    if (!query) return "";
    Owned<LibmsiRecord> params(libmsi_record_new(1));
    libmsi_record_set_string(params.get(), 1, name.c_str());
    const bool executed = libmsi_query_execute(query.get(), params.get(), &error);
    if (error) g_clear_error(&error);
    if (!executed) return "";
    Owned<LibmsiRecord> row(libmsi_query_fetch(query.get(), &error));
    if (error) g_clear_error(&error);
    std::string value;
    if (row) {
        gchar* text = libmsi_record_get_string(row.get(), 1);
        if (text) {
            value = text;
            g_free(text);
        }
    }
    // The query is closed before returning. The value is then cut to kMaxPropertyChars, so 300
    // characters come back as the first 255.
    libmsi_query_close(query.get(), nullptr);
    // The installer reads at most this many characters; a longer value is cut the same way.
    if (value.size() > kMaxPropertyChars) value.resize(kMaxPropertyChars);
    return value;
}

}  // namespace zr::upgradelib::msi
