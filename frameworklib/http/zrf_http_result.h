// ZRFhttpResult: what a web resource's handler reports to the HTTP server.
#pragma once

enum ZRFhttpResult : int {
    ZRF_HTTP_NOT_HANDLED = 0,    // try the next matching route (any value but 1 and 3..8 too)
    ZRF_HTTP_OK = 1,             // 200 with the resource's body, or its file
    ZRF_HTTP_AUTH_REQUIRED = 3,  // 401 with the Basic challenge
    ZRF_HTTP_DENIED = 4,         // 401 without challenge
    ZRF_HTTP_ERROR = 5,          // log line, 500, the connection ends
    ZRF_HTTP_UNPROCESSABLE = 6,  // 422 with the resource's reason text
    ZRF_HTTP_FAILED = 7,         // 500 with the resource's reason text; the connection stays
    ZRF_HTTP_NOT_FOUND = 8,      // 404 with the resource's reason text (what it did not find)
};
