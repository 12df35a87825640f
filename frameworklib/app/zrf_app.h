// ZRFapp: the framework's one application object, reached through the global pointer.
//
// The class is declared here once; its members are implemented by area in their own files
// (start-up, accounts, errors and translations in app/, upgrade wrappers in system/, the
// HTTP and event-stream services in http/). Each area keeps its declarations in its section.
#pragma once

#include <cstdint>

class ZRFapp {
public:
    ZRFapp();
    virtual ~ZRFapp();

    // ---- start-up, command line, versions, static services (app/) ----

    // ---- accounts and access levels (app/) ----

    // ---- error registry (app/) ----

    // ---- translations (app/) ----

    // ---- update packages (app/) ----

    // ---- upgrade-library wrappers and system services (system/) ----

    // ---- HTTP server and event stream (http/) ----
};

// The one application object, set by its constructor.
extern ZRFapp* theApp;
