// Helpers shared by the HTTP server's own files (not part of its public interface).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/http/zrf_http_resource.h"

// Visits the routes of table 0, then table 1, in registration order, under the tables' read
// lock; the visitor returns false to stop.
void ZRFhttpForEachRoute(const std::function<bool(const ZRFhttproute&)>& visit);

// Joins two parts with a backslash unless a separator already stands at the junction.
std::string ZRFhttpJoinPath(std::string_view a, std::string_view b);

// The framework's data folder ("" without an application object).
std::string ZRFhttpDataPath();

// True for a relative path without ".." components, drive letters or NUL/backslash tricks:
// what may be appended to a web folder.
bool ZRFhttpSafeRelativePath(std::string_view path);

bool ZRFhttpIsRegularFile(const std::string& nativePath);
// false when the path is not a regular file or cannot be read, or, with a folder, when the
// file opened (its links followed) lies neither inside that folder nor in the system's shared
// data ("/usr/share/", where the packaged scripts the pages link to are).
bool ZRFhttpReadFile(const std::string& nativePath, std::string* data, const std::string& folder = {});

// A resource that goes away stops being the event stream's resource (route tables' lock held).
void ZRFhttpForgetEventResource(ZRFhttpresource* resource);

// The resources whose routes pass for a path, table 0 then table 1, each pinned; unpins them
// when it goes away.
class ZRFhttpPinnedRoutes {
  public:
    explicit ZRFhttpPinnedRoutes(const char* path);
    ~ZRFhttpPinnedRoutes();
    ZRFhttpPinnedRoutes(const ZRFhttpPinnedRoutes&) = delete;
    ZRFhttpPinnedRoutes& operator=(const ZRFhttpPinnedRoutes&) = delete;
    const std::vector<ZRFhttpresource*>& Resources() const { return m_resources; }
    // The last of them (the event stream's resource), or nullptr.
    ZRFhttpresource* Last() const { return m_resources.empty() ? nullptr : m_resources.back(); }

  private:
    std::vector<ZRFhttpresource*> m_resources;
};

// Runs fn under the route tables' read lock (pinning a resource found elsewhere).
void ZRFhttpWithRoutesLocked(const std::function<void()>& fn);
